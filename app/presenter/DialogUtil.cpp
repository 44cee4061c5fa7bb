#include "DialogUtil.h"

#include "binding/ServiceRegistry.h"

#include <QList>

void DialogUtil::showDialog(const QString& message, DialogOptions options)
{
    ServiceRegistry::instance().find<DialogPresenter>().show(message, options);
}

void DialogUtil::closeDialog()
{
    ServiceRegistry::instance().find<DialogPresenter>().closeTop();
}

void DialogUtil::showUpdateDialog(const QString& notes, bool forced, const QString& url)
{
    ServiceRegistry::instance().find<DialogPresenter>().showUpdate(notes, forced, url);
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
