#include "DialogUtil.h"

#include <QList>

void DialogUtil::showDialog(const QString& message, DialogOptions options)
{
    presenter().show(message, options);
}

void DialogUtil::closeDialog()
{
    presenter().closeTop();
}

void DialogUtil::showUpdateDialog(const QString& notes, bool forced, const QString& url)
{
    presenter().showUpdate(notes, forced, url);
}

namespace
{
// Dialogs are widgets owned by the window; a destroyed one drops out of the list by itself.
QList<QPointer<QObject>>& openDialogs()
{
    static QList<QPointer<QObject>> dialogs;
    dialogs.removeAll(nullptr);
    return dialogs;
}
} // namespace

void DialogRegistry::add(QObject* dialog)
{
    if (!openDialogs().contains(dialog))
        openDialogs().append(dialog);
}

void DialogRegistry::remove(QObject* dialog)
{
    openDialogs().removeAll(dialog);
}

bool DialogRegistry::isAnyOpen()
{
    return openCount() > 0;
}

int DialogRegistry::openCount()
{
    return static_cast<int>(openDialogs().size());
}
