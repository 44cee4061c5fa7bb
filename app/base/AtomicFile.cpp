/*
 * Replaces a file through a temporary one: write() makes sure of the folder, restricts the
 * temporary file, fills and flushes it, then commits. A failure at any step comes back as an
 * Outcome with a message, and the target keeps its former content.
 */
#include "AtomicFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace AtomicFile
{

namespace
{
std::function<void()>& beforeRenameHook()
{
    // Starts as an empty function, which write() tests for before calling.
    static std::function<void()> hook;
    return hook;
}

constexpr auto ownerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto ownerOnlyFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
} // namespace

bool ensureFolder(const QString& folder)
{
    // A folder that already exists keeps its permissions.
    if (QFileInfo(folder).isDir())
        return true;
    return QDir().mkpath(folder) && QFile::setPermissions(folder, ownerOnlyFolder);
}

Outcome<void> write(const QString& path, const QByteArray& bytes)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!ensureFolder(folder))
        return Outcome<void>::failure(QStringLiteral("cannot create folder %1").arg(folder));

    // QSaveFile writes a temporary file, syncs it to disk on commit and renames it over the target.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return Outcome<void>::failure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    // Done before the first byte is written, so the content is not readable by others even in the
    // temporary file.
    if (!file.setPermissions(ownerOnlyFile)) {
        file.cancelWriting();
        return Outcome<void>::failure(QStringLiteral("cannot restrict access to %1").arg(path));
    }
    // A short write counts as failure. The flush empties the buffer, so the hook below finds the
    // temporary file complete.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.cancelWriting();
        return Outcome<void>::failure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    }
    if (beforeRenameHook())
        beforeRenameHook()();
    if (!file.commit())
        return Outcome<void>::failure(QStringLiteral("cannot replace %1: %2").arg(path, file.errorString()));
    return Outcome<void>::success();
}

void setBeforeRenameHookForTests(std::function<void()> hook)
{
    beforeRenameHook() = std::move(hook);
}

} // namespace AtomicFile
