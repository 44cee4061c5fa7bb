/*
 * Passes each toast to the presenter that the installed source returns.
 */
#include "ToastLoadingUtil.h"

void ToastLoadingUtil::showWarnToast(const QString& message)
{
    presenter().showWarn(message);
}

void ToastLoadingUtil::showToast(const QString& message)
{
    presenter().showPlain(message);
}
