#pragma once

#include "base/Outcome.h"
#include "model/ApplicationModel.h"
#include "px_process_plugin/PxProcessPlugin.h"

#include <QCoroTask>
#include <QList>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

using AppList = QList<ApplicationModel>;

class KeyValueStore;

// The per-application list: in memory, and in the store under "NETVANE_APPS" as the compact JSON array of
// its entries. Its state is the program's to keep (it goes with the program's services) and is given,
// with the store, through `install`; the operations are static.
//
// The list is shared: getAllApplications hands out the list object itself, and a holder that removes
// entries from it removes them from the memory of the store at once. Additions and setApplications
// replace the object with a new one.
class PEUtil
{
public:
    static constexpr auto savedAppsKey = "NETVANE_APPS";

    // Where the list's state and the store are, each asked at its use: the program's binding sets them.
    struct Sources
    {
        std::function<PEUtil&()> state;
        std::function<KeyValueStore&()> store;
    };
    static void install(Sources given) { sources = std::move(given); }

    enum class FileKind
    {
        shortcut,   // Windows: a name containing ".lnk"; Linux: a ".desktop" file
        executable, // Windows: a name containing ".exe"; Linux: a file with an execute bit, or such a name
        other,
    };

    // The in-memory list; filled from the store first when it is empty. A damaged stored value fails
    // and leaves the list empty (and the stored value as it is, until the next write).
    static Outcome<std::shared_ptr<AppList>> getAllApplications();
    // Files dropped on the window or picked: executables are added one at a time as they come, shortcuts
    // together at the end. Files that are neither, shortcuts without a target and files whose icon cannot
    // be written are left out. A failed channel call ends the drop; what was added stays.
    static QCoro::Task<Outcome<bool>> dropApplication(QStringList paths);
    static QCoro::Task<Outcome<bool>> dropApplicationByExe(QStringList paths);
    // Adds entries, replacing (and so moving last) any with the same realPath and appName; writes the
    // whole list. Runs without waiting, so it is never interleaved with another addition.
    static bool _addApplication(const AppList& added);
    // Keeps exactly this list (how entries are removed) and writes it.
    static void setApplications(const AppList& apps);

    // The platform's rules for a dropped path.
    static QString fileNameOf(const QString& path);
    static FileKind kindOf(const QString& path);
    static QString appNameOf(const QString& executablePath);
    // The process name the process-proxy component knows an executable by: its file name.
    static QString processNameOf(const QString& realPath);
    // The error of a drop when the icon folder cannot be made (nothing is written anywhere else then).
    static constexpr auto iconFolderMissing = "the icon folder cannot be made in the application-support folder";

    // The compact JSON text a list is stored as.
    static QString storedForm(const AppList& apps);

    // The state: the list object and the component client.
    std::shared_ptr<AppList> allApps = std::make_shared<AppList>();
    std::unique_ptr<PxProcessPlugin> _pxProcessPlugin;

private:
    static inline Sources sources;
    static PxProcessPlugin& plugin();
    static QString iconPathFor(const QString& appName);
    // The entry for an executable, once the component has written its icon; none when it could not.
    static QCoro::Task<Outcome<std::optional<ApplicationModel>>> withIcon(QString realPath, QString lnkPath);
};
