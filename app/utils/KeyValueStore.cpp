/*
 * Holds one JSON object in memory and mirrors it to a file. load() must run before the getters;
 * after that, reads come from memory, and each setValue() or remove() rewrites the whole file. A
 * file that cannot be used is renamed, so that the next save does not overwrite it.
 */
#include "KeyValueStore.h"

#include "AtomicFile.h"
#include "log.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

KeyValueStore::KeyValueStore(QString filePath) : path(std::move(filePath)) {}

void KeyValueStore::load()
{
    // Set ahead of the early returns: a missing or unusable file still counts as loaded, as an
    // empty store.
    loaded = true;
    values = {};
    QFile file(path);
    if (!file.exists())
        return;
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

void KeyValueStore::setAside(const QString& why)
{
    const QString aside =
        path + QStringLiteral(".corrupt-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (QFile::rename(path, aside)) {
        log().error(QStringLiteral("store file %1 %2; kept as %3, starting empty").arg(path, why, aside));
        return;
    }
    // From here on save() returns false without writing, which leaves the unmovable file as it is.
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

// The typed getters convert nothing: a missing key and a value of another type both give the
// default. A stored "5" read by getInt() with default 7 gives 7.
QString KeyValueStore::getString(const QString& key, const QString& defaultValue) const
{
    const QJsonValue stored = value(key);
    return stored.isString() ? stored.toString() : defaultValue;
}

qint64 KeyValueStore::getInt(const QString& key, qint64 defaultValue) const
{
    const QJsonValue stored = value(key);
    // A number that is no exact integer, such as 2.5, also gives the default.
    return stored.isDouble() ? stored.toInteger(defaultValue) : defaultValue;
}

bool KeyValueStore::getBool(const QString& key, bool defaultValue) const
{
    const QJsonValue stored = value(key);
    return stored.isBool() ? stored.toBool() : defaultValue;
}

bool KeyValueStore::setValue(const QString& key, const QJsonValue& value)
{
    values.insert(key, value);
    // False means only that the file was not written; the new value is already in memory and stays
    // there.
    return save();
}

bool KeyValueStore::remove(const QString& key)
{
    values.remove(key);
    return save();
}

bool KeyValueStore::save()
{
    if (!persistent)
        return false;
    const auto written = AtomicFile::write(path, QJsonDocument(values).toJson(QJsonDocument::Compact));
    if (!written.succeeded())
        log().error(QStringLiteral("store not saved: %1").arg(written.error()));
    return written.succeeded();
}
