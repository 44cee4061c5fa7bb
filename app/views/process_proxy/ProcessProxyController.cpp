/*
 * Keeps the state behind the per-application proxy page and reports changes through signals.
 * Dropped and picked files both end in addFiles, which hands them to PEUtil and then reads the
 * list again. A removal edits the list in memory only, until deleteFile passes it on for storing.
 * onInit belongs before any use, as it loads the stored type and the list.
 */
#include "ProcessProxyController.h"

#include "FileSources.h"
#include "base/DetachedTask.h"
#include "base/KeyValueStore.h"
#include "base/log.h"
#include "presenter/ToastLoadingUtil.h"

ProcessProxyController::ProcessProxyController(KeyValueStore& store,
                                               FileDrops& drops,
                                               std::function<FilePicker*()> filePicker)
    : store(store), drops(drops), filePicker(std::move(filePicker))
{
}

void ProcessProxyController::onInit()
{
    setProxyAll(store.getBool(QLatin1String(proxyTypeKey), true));
    connect(&drops, &FileDrops::filesDropped, this, [this](const QStringList& paths) {
        launch(addFiles(paths), QStringLiteral("adding dropped files"));
    });
    reloadList();
}

void ProcessProxyController::reloadList()
{
    const Outcome<std::shared_ptr<AppList>> apps = PEUtil::getAllApplications();
    // On failure the list shown before stays in place and no signal goes out.
    if (!apps.succeeded()) {
        log().error(QStringLiteral("the application list cannot be read: %1").arg(apps.error()));
        return;
    }
    _appList = apps.value();
    emit appListChanged();
}

void ProcessProxyController::setProxyAll(bool all)
{
    if (_proxyAll == all)
        return;
    _proxyAll = all;
    emit proxyAllChanged();
}

void ProcessProxyController::setProxyType(bool all)
{
    setProxyAll(all);
    // Written even when the type is unchanged, whereas the signal needs a real change.
    store.setBool(QLatin1String(proxyTypeKey), all);
}

void ProcessProxyController::setIsDeleting(bool deleting)
{
    if (_isDeleting == deleting)
        return;
    _isDeleting = deleting;
    emit isDeletingChanged();
}

void ProcessProxyController::removeApp(int index)
{
    // With three entries, 3 and -1 are both ignored.
    if (index < 0 || index >= _appList->size())
        return;
    log().debug(QStringLiteral("remove %1").arg(index));
    _appList->removeAt(index);
    emit appListChanged();
}

QCoro::Task<> ProcessProxyController::selectFile()
{
    FilePicker* picker = filePicker();
    if (!picker) {
        log().error(QStringLiteral("no file dialog to open"));
        co_return;
    }
    const std::optional<QString> picked = co_await picker->pickExecutable();
    if (!picked)
        co_return;
    QStringList files{*picked};
    co_await addFiles(std::move(files));
}

QCoro::Task<> ProcessProxyController::deleteFile()
{
    PEUtil::setApplications(*_appList);
    reloadList();
    // Comes last, so the view leaves delete mode with the list already read again.
    setIsDeleting(false);
    co_return;
}

// Taken by value, so the paths live in the coroutine while it waits.
QCoro::Task<> ProcessProxyController::addFiles(QStringList paths)
{
    const Outcome<bool> added = co_await PEUtil::dropApplication(std::move(paths));
    if (!added.succeeded()) {
        log().error(QStringLiteral("adding applications failed: %1").arg(added.error()));
        ToastLoadingUtil::showWarnToast(added.error() == QLatin1String(PEUtil::iconFolderMissing)
                                            ? QStringLiteral("无法创建程序的数据文件夹，应用程序未添加")
                                            : QStringLiteral("应用程序添加失败"));
    }
    // Runs after a failure too, so the page shows what PEUtil holds now.
    reloadList();
}
