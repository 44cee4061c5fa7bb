#include "ToastLoadingUtil.h"

#include "binding/ServiceRegistry.h"

void ToastLoadingUtil::showWarnToast(const QString& message)
{
    ServiceRegistry::instance().find<ToastPresenter>().showWarn(message);
}

void ToastLoadingUtil::showToast(const QString& message)
{
    ServiceRegistry::instance().find<ToastPresenter>().showPlain(message);
}
