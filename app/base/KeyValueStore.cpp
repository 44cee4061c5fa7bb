#include "KeyValueStore.h"

#include "base/AtomicFile.h"
#include "base/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

KeyValueStore::KeyValueStore(QString filePath) : path(std::move(filePath)) {}

void KeyValueStore::load()
{
    loaded = true;
    values = {};
    removeStaleTemporaries();
    QFile file(path);
    if (!file.exists())
        return;
    restrictPermissions();
    if (!file.open(QIODevice::ReadOnly)) {
        setAside(QStringLiteral("cannot be read: %1").arg(file.errorString()));
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    file.close();
    if (parseError.error != QJsonParseError::NoError) {
        setAside(QStringLiteral("is not JSON: %1").arg(parseError.errorString()));
        return;
    }
    if (!document.isObject()) {
        setAside(QStringLiteral("does not hold a JSON object"));
        return;
    }
    values = document.object();
}

// A write that was killed between naming its temporary file and renaming it leaves "<name>.XXXXXX"
// behind: a full copy of the store, token included. Nothing else writes such names.
void KeyValueStore::removeStaleTemporaries() const
{
    static const QRegularExpression suffix(QStringLiteral("^\\.[A-Za-z0-9]{6}$"));
    const QFileInfo store(path);
    const QDir folder = store.absoluteDir();
    const QStringList names = folder.entryList({store.fileName() + QStringLiteral(".??????")},
                                               QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!suffix.match(name.mid(store.fileName().size())).hasMatch())
            continue;
        if (QFile::remove(folder.filePath(name)))
            log().info(QStringLiteral("removed %1, left by an interrupted write").arg(name));
        else
            log().error(QStringLiteral("cannot remove %1, left by an interrupted write").arg(name));
    }
}

// A file that an earlier version or another program left readable by others is made owner-only now,
// not at the next write.
void KeyValueStore::restrictPermissions() const
{
    constexpr auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (!(QFile::permissions(path) & others))
        return;
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        log().error(QStringLiteral("cannot make store file %1 owner-only").arg(path));
}

void KeyValueStore::setAside(const QString& why)
{
    // A second damaged file within the same second gets a numbered name rather than no place at all.
    const QString stamped =
        path + QStringLiteral(".corrupt-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int attempt = 1; attempt <= maximumAsideAttempts; ++attempt) {
        const QString aside = attempt == 1 ? stamped : QStringLiteral("%1-%2").arg(stamped).arg(attempt);
        if (QFile::exists(aside))
            continue;
        if (QFile::rename(path, aside)) {
            log().error(QStringLiteral("store file %1 %2; kept as %3, starting empty").arg(path, why, aside));
            return;
        }
        break;
    }
    persistent = false;
    log().error(QStringLiteral("store file %1 %2 and cannot be moved aside; changes stay in memory").arg(path, why));
}

QJsonValue KeyValueStore::value(const QString& key) const
{
    Q_ASSERT_X(loaded, "KeyValueStore", "read before the store was loaded");
    return values.value(key);
}

bool KeyValueStore::contains(const QString& key) const
{
    return values.contains(key);
}

QString KeyValueStore::getString(const QString& key, const QString& defaultValue) const
{
    const QJsonValue stored = value(key);
    return stored.isString() ? stored.toString() : defaultValue;
}

qint64 KeyValueStore::getInt(const QString& key, qint64 defaultValue) const
{
    const QJsonValue stored = value(key);
    return stored.isDouble() ? stored.toInteger(defaultValue) : defaultValue;
}

bool KeyValueStore::getBool(const QString& key, bool defaultValue) const
{
    const QJsonValue stored = value(key);
    return stored.isBool() ? stored.toBool() : defaultValue;
}

// Setting what is already stored, or removing what is not, writes nothing: each write syncs the file to
// disk (the session's start sets an empty token on every start while signed out).
bool KeyValueStore::setValue(const QString& key, const QJsonValue& value)
{
    if (persistent && !unsaved && values.contains(key) && values.value(key) == value)
        return true;
    values.insert(key, value);
    return save();
}

bool KeyValueStore::remove(const QString& key)
{
    if (persistent && !unsaved && !values.contains(key))
        return true;
    values.remove(key);
    return save();
}

bool KeyValueStore::save()
{
    if (!persistent)
        return false;
    const auto written = AtomicFile::write(path, QJsonDocument(values).toJson(QJsonDocument::Compact));
    unsaved = !written.succeeded();
    if (unsaved)
        log().error(QStringLiteral("store not saved: %1").arg(written.error()));
    return !unsaved;
}
