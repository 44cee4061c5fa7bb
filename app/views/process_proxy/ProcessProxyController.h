#pragma once

#include "service/PEUtil.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

class FileDrops;
class FilePicker;
class KeyValueStore;

// The per-application proxy page's controller: the proxy type, the application list and delete mode.
class ProcessProxyController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool proxyAll READ proxyAll NOTIFY proxyAllChanged)
    Q_PROPERTY(bool isDeleting READ isDeleting NOTIFY isDeletingChanged)

public:
    static constexpr auto proxyTypeKey = "proxy_type";

    // The registry's instance (see RegistryLookups.cpp): for the top and tests; lower layers are given it.
    static ProcessProxyController& to();

    // The proxy type is kept in `store`; files dropped on the window come from `drops`; `filePicker` is
    // where the file dialog is found when one is asked for (none: no dialog).
    ProcessProxyController(KeyValueStore& store, FileDrops& drops, std::function<FilePicker*()> filePicker);

    // Reads the stored proxy type before anything else (so a connection that creates the controller sees
    // it), subscribes to the window's file drops, then loads the list.
    void onInit();

    // True: the whole machine; false: only the listed applications.
    bool proxyAll() const { return _proxyAll; }
    // Sets the type and stores it.
    void setProxyType(bool all);

    // The list shown: the store's in-memory list itself, so removals here are removals there.
    const AppList& appList() const { return *_appList; }
    bool isDeleting() const { return _isDeleting; }
    void setIsDeleting(bool deleting);
    // Removes one entry from the list at once; it is stored by "完成" or the next addition.
    void removeApp(int index);

    // The file dialog; a picked file is added like a dropped one.
    QCoro::Task<> selectFile();
    // Stores the list as it is now and leaves delete mode.
    QCoro::Task<> deleteFile();
    // Adds dropped files, whatever the page, type or mode.
    QCoro::Task<> addFiles(QStringList paths);

signals:
    void proxyAllChanged();
    void appListChanged();
    void isDeletingChanged();

private:
    void setProxyAll(bool all);
    void reloadList();

    KeyValueStore& store;
    FileDrops& drops;
    std::function<FilePicker*()> filePicker;
    bool _proxyAll = true;
    std::shared_ptr<AppList> _appList = std::make_shared<AppList>();
    bool _isDeleting = false;
};
