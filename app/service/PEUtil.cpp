/*
 * Turns dropped files into application entries with a saved icon, and keeps the list of them in
 * memory and in the store. A path is first classified, a shortcut is resolved to its target, and
 * the plugin writes the icon before the entry may join the list. Additions end in setApplications,
 * which writes the JSON text and swaps in a new list object, while getAllApplications fills the
 * existing object from that text. The sources must be installed before anything that touches the
 * list, the store or the plugin.
 */
#include "PEUtil.h"

#include "base/KeyValueStore.h"
#include "platform/ApplicationFiles.h"
#include "service/FileManager.h"

#include <QJsonArray>
#include <QJsonDocument>

PxProcessPlugin& PEUtil::plugin()
{
    // The client is created at the first call that needs it and kept in the list's state, so later
    // calls share it.
    PEUtil& self = sources.state();
    if (!self._pxProcessPlugin)
        self._pxProcessPlugin = std::make_unique<PxProcessPlugin>();
    return *self._pxProcessPlugin;
}

QString PEUtil::fileNameOf(const QString& path)
{
    // Without a separator lastIndexOf gives -1, so the cut starts at 0 and the whole text is the
    // name.
    return path.mid(path.lastIndexOf(ApplicationFiles::separator()) + 1);
}

PEUtil::FileKind PEUtil::kindOf(const QString& path)
{
    const QString name = fileNameOf(path);
    // Asked first, so a name that fits both rules, such as "Tool.exe.lnk" on Windows, counts as a
    // shortcut and gets resolved.
    if (ApplicationFiles::isShortcut(name))
        return FileKind::shortcut;
    if (ApplicationFiles::isExecutable(path, name))
        return FileKind::executable;
    return FileKind::other;
}

QString PEUtil::appNameOf(const QString& executablePath)
{
    // "Tool.exe" gives "Tool", from which iconPathFor makes the file name "Tool_icon.png".
    return fileNameOf(executablePath).remove(QLatin1String(".exe"));
}

QString PEUtil::processNameOf(const QString& realPath)
{
    return fileNameOf(realPath);
}

QString PEUtil::iconPathFor(const QString& appName)
{
    const QString folder = FileManager::getAppsIconDic();
    if (folder.isEmpty())
        return QString();
    return folder + ApplicationFiles::separator() + appName + QStringLiteral("_icon.png");
}

QString PEUtil::storedForm(const AppList& apps)
{
    QJsonArray array;
    for (const ApplicationModel& app : apps)
        array.append(ApplicationModel::getJsonWithModel(app));
    // An empty list becomes "[]", which is not empty text, so getAllApplications parses it as an
    // array without entries.
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

Outcome<std::shared_ptr<AppList>> PEUtil::getAllApplications()
{
    PEUtil& self = sources.state();
    if (self.allApps->isEmpty()) {
        const QString stored = sources.store().getString(QLatin1String(savedAppsKey));
        if (!stored.isEmpty()) {
            QJsonParseError parsing;
            const QJsonDocument document = QJsonDocument::fromJson(stored.toUtf8(), &parsing);
            if (!document.isArray())
                return Outcome<std::shared_ptr<AppList>>::failure(
                    QStringLiteral("the stored application list is not a JSON array: %1").arg(parsing.errorString()));
            // Collected apart from the shared list, so a bad element halfway through leaves that
            // list untouched.
            AppList read;
            for (const QJsonValue& element : document.array()) {
                if (!element.isObject())
                    return Outcome<std::shared_ptr<AppList>>::failure(
                        QStringLiteral("the stored application list holds something else than an object"));
                Outcome<ApplicationModel> model = ApplicationModel::initModel(element.toObject());
                if (!model.succeeded())
                    return Outcome<std::shared_ptr<AppList>>::failure(model.error());
                read.append(model.value());
            }
            // The same list object, new content: holders of it see the entries.
            *self.allApps = std::move(read);
        }
    }
    return Outcome<std::shared_ptr<AppList>>::success(self.allApps);
}

QCoro::Task<Outcome<std::optional<ApplicationModel>>> PEUtil::withIcon(QString realPath, QString lnkPath)
{
    ApplicationModel entry;
    // The name has to be taken before `realPath` is moved into the entry below.
    entry.appName = appNameOf(realPath);
    entry.iconPath = iconPathFor(entry.appName);
    // Without the icon folder there is nowhere of ours to write the icon: the drop ends with that error.
    if (entry.iconPath.isEmpty())
        co_return Outcome<std::optional<ApplicationModel>>::failure(QString::fromUtf8(iconFolderMissing));
    entry.lnkPath = std::move(lnkPath);
    entry.realPath = std::move(realPath);
    const Outcome<int> saved = co_await plugin().saveWinIcon(entry.realPath, entry.iconPath);
    if (!saved.succeeded())
        co_return Outcome<std::optional<ApplicationModel>>::failure(saved.error());
    // Only 0 from the plugin counts as a written icon. Any other value is a success without an
    // entry, so the callers skip that file instead of ending the drop.
    co_return Outcome<std::optional<ApplicationModel>>::success(saved.value() == 0 ? std::optional(entry) : std::nullopt);
}

QCoro::Task<Outcome<bool>> PEUtil::dropApplication(QStringList paths)
{
    AppList shortcuts;
    for (QString& path : paths) {
        // Dropped and picked paths alike: the rules below split names at this platform's separator.
        path = ApplicationFiles::nativePath(path);
        const FileKind kind = kindOf(path);
        if (kind == FileKind::shortcut) {
            const Outcome<QString> target = co_await plugin().getRealPath(path);
            if (!target.succeeded())
                co_return Outcome<bool>::failure(target.error());
            if (target.value().isEmpty())
                continue;
            const Outcome<std::optional<ApplicationModel>> entry = co_await withIcon(target.value(), path);
            if (!entry.succeeded())
                co_return Outcome<bool>::failure(entry.error());
            if (entry.value())
                shortcuts.append(*entry.value());
        }
        else if (kind == FileKind::executable) {
            // A list of one, so this executable is in the list and the store before the next path
            // is tried; a later failure then loses only the shortcuts collected so far.
            QStringList one{path};
            const Outcome<bool> added = co_await dropApplicationByExe(std::move(one));
            if (!added.succeeded())
                co_return added;
        }
    }
    co_return Outcome<bool>::success(_addApplication(shortcuts));
}

QCoro::Task<Outcome<bool>> PEUtil::dropApplicationByExe(QStringList paths)
{
    AppList executables;
    for (const QString& path : paths) {
        const Outcome<std::optional<ApplicationModel>> entry = co_await withIcon(path, QString());
        // Returns before the addition below, so a failure adds none of the executables collected
        // in this call.
        if (!entry.succeeded())
            co_return Outcome<bool>::failure(entry.error());
        if (entry.value())
            executables.append(*entry.value());
    }
    co_return Outcome<bool>::success(_addApplication(executables));
}

bool PEUtil::_addApplication(const AppList& added)
{
    PEUtil& self = sources.state();
    AppList copy = *self.allApps;
    for (const ApplicationModel& entry : added) {
        // Both fields must match for an old entry to go. Adding B to A, B, C leaves A, C here, and
        // the append makes it A, C, B.
        copy.removeIf([&entry](const ApplicationModel& old) {
            return old.realPath == entry.realPath && old.appName == entry.appName;
        });
    }
    copy.append(added);
    setApplications(copy);
    return true;
}

void PEUtil::setApplications(const AppList& apps)
{
    // Copied before the state changes, so `apps` may be the current list itself; holders of the
    // former object keep it as it was.
    auto copy = std::make_shared<AppList>(apps);
    sources.store().setString(QLatin1String(savedAppsKey), storedForm(*copy));
    sources.state().allApps = std::move(copy);
}
