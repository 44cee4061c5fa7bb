#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

// The program's persistent key-value store: one JSON object in one file, loaded once at start before
// anything reads it. Every write goes to disk at once (atomically), so it is seen by the next read and
// survives a normal exit and a crash.
//
// A damaged file (unreadable, not JSON, not an object) is moved aside as "<name>.corrupt-<time>" (with
// "-2", "-3", ... when that name is taken) and the program starts with an empty store; the damaged file
// is never overwritten. Loading also removes the temporary files of interrupted writes and makes the
// file owner-only.
class KeyValueStore : public QObject
{
    Q_OBJECT

public:
    static constexpr auto fileName = "netvane_store.json";

    explicit KeyValueStore(QString filePath);

    // Reads the file. A missing file is an empty store.
    void load();
    const QString& filePath() const { return path; }

    QJsonValue value(const QString& key) const;
    bool contains(const QString& key) const;
    // Typed reads: the default when the key is absent or holds another type.
    QString getString(const QString& key, const QString& defaultValue = {}) const;
    qint64 getInt(const QString& key, qint64 defaultValue = 0) const;
    bool getBool(const QString& key, bool defaultValue = false) const;

    // Writes change the store at once and return whether the file was written too.
    bool setValue(const QString& key, const QJsonValue& value);
    bool setString(const QString& key, const QString& value) { return setValue(key, value); }
    bool setInt(const QString& key, qint64 value) { return setValue(key, value); }
    bool setBool(const QString& key, bool value) { return setValue(key, value); }
    bool remove(const QString& key);

private:
    static constexpr int maximumAsideAttempts = 100;

    void removeStaleTemporaries() const;
    void restrictPermissions() const;
    void setAside(const QString& why);
    bool save();

    QString path;
    QJsonObject values;
    bool loaded = false;
    // False after a damaged file could not be moved aside: writing would destroy it.
    bool persistent = true;
    // True while the file may differ from `values` (the last write failed).
    bool unsaved = false;
};
