/*
 * Checks how a key-value store keeps its entries in a JSON file: what a later store reads back,
 * when the file is written, and what becomes of damaged or leftover files. Each test begins with
 * an emptied temporary folder and works on one fixed path inside it. Results are mostly judged
 * from outside, by opening another store on that path or by looking at the folder's files, because
 * the state held in memory would not show what reached the disk.
 */
#include "base/AtomicFile.h"
#include "base/KeyValueStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
// The parent folder must exist already. QVERIFY returns from this helper only, so after a failed
// open the calling test runs on, though it is marked as failed. The bytes are flushed when the
// local QFile is destroyed.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// An empty result stands both for an empty file and for one that cannot be opened.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestKeyValueStore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    // init() does not create the data subfolder. A test that plants a file there has to make the
    // folder first, while one that saves through the store relies on the store to make it.
    QString storePath() const { return QDir(folder.path()).filePath(QStringLiteral("data/netvane_store.json")); }

private slots:
    void init()
    {
        // The test object, and with it the folder, is shared by the tests, so files of the
        // previous test or data row must go. This removes the folder itself too, hence the mkpath
        // that follows.
        QDir(folder.path()).removeRecursively();
        QDir().mkpath(folder.path());
    }

    void loadsWhatAnEarlierRunSaved()
    {
        {
            // The inner scope destroys this store before the next one opens the file, as between
            // two runs of the program.
            KeyValueStore earlier(storePath());
            earlier.load();
            QVERIFY(earlier.setString(QStringLiteral("token"), QStringLiteral("abc")));
            // The number does not fit into 32 bits (the limit is 2147483647), so a narrowing on
            // the way to the file or back would show.
            QVERIFY(earlier.setInt(QStringLiteral("connectedTime"), 1765800000000));
            QVERIFY(earlier.setBool(QStringLiteral("flag"), true));
        }
        KeyValueStore store(storePath());
        store.load();
        QCOMPARE(store.getString(QStringLiteral("token")), QStringLiteral("abc"));
        QCOMPARE(store.getInt(QStringLiteral("connectedTime")), 1765800000000);
        QCOMPARE(store.getBool(QStringLiteral("flag")), true);

        QVERIFY(store.remove(QStringLiteral("token")));
        KeyValueStore after(storePath());
        after.load();
        QVERIFY(!after.contains(QStringLiteral("token")));
    }

    // Setting what is stored, or removing what is not, writes nothing; a change writes the file.
    void unchangedValuesWriteNothing()
    {
        int writes = 0;
        // The hook runs once for each write that gets as far as its rename, which makes it a write
        // counter.
        AtomicFile::setBeforeRenameHookForTests([&writes] { ++writes; });
        KeyValueStore store(storePath());
        store.load();
        // A missing key and a stored empty string are different states: the first call adds the
        // key and writes, the same call repeated does not.
        QVERIFY(store.setString(QStringLiteral("token"), QString()));
        QCOMPARE(writes, 1);
        QVERIFY(store.setString(QStringLiteral("token"), QString()));
        QVERIFY(store.remove(QStringLiteral("missing")));
        QCOMPARE(writes, 1);
        // One write for the new value and one for the removal take the counter from 1 to 3.
        QVERIFY(store.setString(QStringLiteral("token"), QStringLiteral("T")));
        QVERIFY(store.remove(QStringLiteral("token")));
        QCOMPARE(writes, 3);
        // The hook refers to the local counter, so it is replaced before the counter goes out of
        // scope.
        AtomicFile::setBeforeRenameHookForTests({});
        KeyValueStore after(storePath());
        after.load();
        QVERIFY(!after.contains(QStringLiteral("token")));
    }

    void typedReadsFallBackToTheDefault()
    {
        QDir().mkpath(QFileInfo(storePath()).absolutePath());
        // Values are not converted between types: the text "5" read as a number gives -1, and the
        // number 5 read as text gives "d". A null counts as a wrong type as well.
        writeFile(storePath(), R"({"text":"5","number":5,"bool":true,"null":null})");
        KeyValueStore store(storePath());
        store.load();
        QCOMPARE(store.getString(QStringLiteral("number"), QStringLiteral("d")), QStringLiteral("d"));
        QCOMPARE(store.getString(QStringLiteral("missing"), QStringLiteral("d")), QStringLiteral("d"));
        QCOMPARE(store.getInt(QStringLiteral("text"), -1), -1);
        QCOMPARE(store.getInt(QStringLiteral("null"), -1), -1);
        QCOMPARE(store.getBool(QStringLiteral("number"), false), false);
        QCOMPARE(store.getInt(QStringLiteral("number"), -1), 5);
    }

    void fileAndFolderAreOwnerOnly()
    {
        KeyValueStore store(storePath());
        store.load();
        QVERIFY(store.setString(QStringLiteral("token"), QStringLiteral("secret")));
        // The mask keeps Qt's owner, group and other bits and drops the separate bits for the
        // current user. What remains must equal mode 0600 here and 0700 for the folder.
        QCOMPARE(QFile::permissions(storePath()) & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const auto folderPermissions = QFile::permissions(QFileInfo(storePath()).absolutePath()) & 0x7077;
        QCOMPARE(folderPermissions, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void damagedFileIsSetAsideNeverOverwritten_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"token\": \"abc\"");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("text") << QByteArray("\"token\"");
        // The length is given because the data starts with a zero byte; without it the array would
        // end there and be empty.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3);
    }

    void damagedFileIsSetAsideNeverOverwritten()
    {
        QFETCH(QByteArray, content);
        QDir().mkpath(QFileInfo(storePath()).absolutePath());
        writeFile(storePath(), content);

        KeyValueStore store(storePath());
        store.load();
        QVERIFY(!store.contains(QStringLiteral("token")));
        QVERIFY(store.setString(QStringLiteral("token"), QStringLiteral("new")));

        const QDir dir = QFileInfo(storePath()).absoluteDir();
        // The original bytes must survive under exactly one new name, while the usual path takes
        // the new content.
        const QStringList aside = dir.entryList({QStringLiteral("netvane_store.json.corrupt-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readFile(dir.filePath(aside.first())), content);
        KeyValueStore reopened(storePath());
        reopened.load();
        QCOMPARE(reopened.getString(QStringLiteral("token")), QStringLiteral("new"));
    }

    // Three within well under a second: at least two share a second, so their time stamps alone clash.
    void everyDamagedFileGetsItsOwnPlaceAside()
    {
        QDir().mkpath(QFileInfo(storePath()).absolutePath());
        QList<QByteArray> damaged;
        for (int i = 0; i < 3; ++i) {
            damaged << "{\"token\": \"" + QByteArray::number(i);
            writeFile(storePath(), damaged.last());
            KeyValueStore store(storePath());
            store.load();
            QVERIFY(store.setString(QStringLiteral("token"), QStringLiteral("new")));
        }
        const QDir dir = QFileInfo(storePath()).absoluteDir();
        QList<QByteArray> aside;
        for (const QString& name : dir.entryList({QStringLiteral("netvane_store.json.corrupt-*")}, QDir::Files))
            aside << readFile(dir.filePath(name));
        // The listing follows the file names, not the order of creation. The contents differ only
        // in their final digit, so sorting them restores the order of the loop.
        std::sort(aside.begin(), aside.end());
        QCOMPARE(aside, damaged);
    }

    void openingRemovesTemporariesOfInterruptedWritesOnly()
    {
        const QDir dir(QFileInfo(storePath()).absolutePath());
        QDir().mkpath(dir.path());
        writeFile(storePath(), R"({"token":"current"})");
        const QStringList stale{"netvane_store.json.AbCdEf", "netvane_store.json.x1Y2z3"};
        // Only the store's own name plus a dot and exactly six letters or digits marks a
        // temporary. These names miss that by a longer or shorter ending, another base name or a
        // hyphen.
        const QStringList kept{"netvane_store.json.corrupt-20250101-000000", "netvane_store.json.bak",
                               "netvane_store.json.AbCdE", "netvane_store.json.AbCdEfG", "other.json.AbCdEf",
                               "netvane_store.json.Ab-dEf"};
        for (const QString& name : stale + kept)
            writeFile(dir.filePath(name), R"({"token":"copy"})");

        KeyValueStore store(storePath());
        store.load();
        QCOMPARE(store.getString(QStringLiteral("token")), QStringLiteral("current"));
        for (const QString& name : stale)
            QVERIFY2(!QFile::exists(dir.filePath(name)), qPrintable(name));
        for (const QString& name : kept)
            QVERIFY2(QFile::exists(dir.filePath(name)), qPrintable(name));
    }

    void openingMakesTheFileOwnerOnly_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("sound") << QByteArray(R"({"token":"abc"})");
        QTest::newRow("damaged, set aside") << QByteArray(R"({"token":"abc")");
    }

    void openingMakesTheFileOwnerOnly()
    {
        QFETCH(QByteArray, content);
        QDir().mkpath(QFileInfo(storePath()).absolutePath());
        writeFile(storePath(), content);
        QVERIFY(QFile::setPermissions(storePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ReadGroup | QFileDevice::ReadOther));
        KeyValueStore store(storePath());
        store.load();
        const QDir dir = QFileInfo(storePath()).absoluteDir();
        // The pattern matches the file under its own name and under a set-aside name, so one check
        // serves both rows.
        const QStringList files = dir.entryList({QStringLiteral("netvane_store.json*")}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QCOMPARE(QFile::permissions(dir.filePath(files.first())) & 0x7077,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    void crashBetweenWriteAndRenameKeepsTheOldFile()
    {
        KeyValueStore store(storePath());
        store.load();
        QVERIFY(store.setString(QStringLiteral("token"), QStringLiteral("old")));
        const QByteArray before = readFile(storePath());

        const pid_t child = fork();
        QVERIFY(child >= 0);
        // fork gave the child its own copy of memory, so the hook set here does not reach the
        // parent. _exit ends the child without running the remaining tests or any exit handlers.
        // Status 0 proves that the hook was reached, 1 that setString returned without it.
        if (child == 0) {
            // The child dies with the new content flushed to the temporary file but not yet renamed.
            AtomicFile::setBeforeRenameHookForTests([] { _exit(0); });
            store.setString(QStringLiteral("token"), QStringLiteral("new"));
            _exit(1);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);

        QCOMPARE(readFile(storePath()), before);
        KeyValueStore reopened(storePath());
        reopened.load();
        QCOMPARE(reopened.getString(QStringLiteral("token")), QStringLiteral("old"));
        const QDir dir = QFileInfo(storePath()).absoluteDir();
        // The interrupted write must not make the old file look damaged when it is reopened.
        QVERIFY(dir.entryList({QStringLiteral("*.corrupt-*")}, QDir::Files).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestKeyValueStore)
#include "tst_key_value_store.moc"
