// The update check: version texts and their order, what each caller shows, the update dialog, and a
// forced version published by the sandbox seen at start.
#include "FakeServiceProgram.h"
#include "MyApp.h"
#include "SandboxProcess.h"
#include "TaskWait.h"
#include "platform/UrlLauncher.h"
#include "platform/VersionInfo.h"
#include "presenter/DialogUtil.h"
#include "service/CheckVersionUtil.h"
#include "TestPaths.h"
#include "views/dialog/UpdateDialog.h"
#include "widget/AppButton.h"

#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using testing::envelope;
using testing::ScriptedAnswer;

namespace
{

// Lets a test choose the running version: whatever text is given comes back from version()
// unchanged, so "dev build" can be tried as easily as "1.2.3".
struct FixedVersion : VersionInfo
{
    explicit FixedVersion(QString text) : text(std::move(text)) {}
    QString version() const override { return text; }
    QString text;
};

// Builds a well-formed answer in which only the version and the forced flag vary. callers()
// compares the dialog's notes and address with the fixed texts here and takes the presence of
// "updateUrl" as the mark of a well-formed answer, so a change here must be made there too.
QByteArray release(const QString& version, bool forced)
{
    return envelope(QJsonObject{{"version", version},
                                {"forceUpdate", forced},
                                {"updateContent", "修复若干问题"},
                                {"updateUrl", "https://dl.example.net/netvane.exe"}});
}

} // namespace

class TestUpdateCheck : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testing::FakeServiceProgram> program;
    // Neither this pointer nor browser owns its object: init() hands the owning unique_ptr to the
    // registry and keeps the raw address for reading what was recorded.
    testing::RecordingDialogs* dialogs = nullptr;
    testing::RecordingBrowser* browser = nullptr;

    // Has to come before the check under test. init() itself chooses no version, so each test that
    // depends on one calls this first.
    void running(const QString& version)
    {
        ServiceRegistry::instance().putInstance<VersionInfo>(std::make_unique<FixedVersion>(version));
    }

private slots:
    // Qt Test runs this before each test function and again before each data row, so every row
    // starts with new recorders and the counts can be compared exactly.
    void init()
    {
        program = std::make_unique<testing::FakeServiceProgram>();
        QVERIFY(program->setUp());
        ServiceRegistry& registry = ServiceRegistry::instance();
        auto dialogFake = std::make_unique<testing::RecordingDialogs>();
        // The address is taken before the move, since the unique_ptr is null afterwards.
        dialogs = dialogFake.get();
        registry.putInstance<DialogPresenter>(std::move(dialogFake));
        auto browserFake = std::make_unique<testing::RecordingBrowser>();
        browser = browserFake.get();
        registry.putInstance<UrlLauncher>(std::move(browserFake));
    }

    // Also runs after the sandbox test, which has already reset the pointer; a second reset of a
    // null unique_ptr does nothing.
    void cleanup() { program.reset(); }

    // Expected orders are exactly -1, 0 or 1, because parseAndOrder() also checks the swapped call
    // against the negated number.
    void parseAndOrder_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order"); // compare(a, b); 2: one of them does not parse
        QTest::newRow("numbers, not text") << "1.2.3" << "1.2.10" << -1;
        QTest::newRow("same") << "1.2.3" << "1.2.3" << 0;
        QTest::newRow("missing patch is 0") << "1.2" << "1.2.0" << 0;
        QTest::newRow("leading blank") << " 1.2.3" << "1.2.3" << 2;
        QTest::newRow("empty") << "" << "1.2.3" << 2;
        QTest::newRow("blanks") << "   " << "1.2.3" << 2;
        QTest::newRow("pre-release before release") << "1.2.3-beta" << "1.2.3" << -1;
        QTest::newRow("build ignored") << "1.2.3" << "1.2.3+5" << 0;
        QTest::newRow("numeric before text") << "1.0.0-alpha.1" << "1.0.0-alpha.beta" << -1;
        QTest::newRow("numeric identifier first") << "1.0.0-1" << "1.0.0-alpha" << -1;
        // Only identifiers that both lists have are compared: alpha equals alpha, and the extra 1
        // has no partner, so the result is 0. Semantic Versioning would rank the longer list
        // higher.
        QTest::newRow("equal over the shorter list") << "1.0.0-alpha" << "1.0.0-alpha.1" << 0;
        QTest::newRow("text by code unit, prefix less") << "1.0.0-rc" << "1.0.0-rc1" << -1;
        // By value 2 is less than 10; compared as text, "10" would come before "2".
        QTest::newRow("numeric pre-release by value") << "1.0.0-2" << "1.0.0-10" << -1;
        QTest::newRow("empty number") << "1..2" << "1.2.3" << 2;
        QTest::newRow("empty pre-release") << "1.2.3-" << "1.2.3" << 2;
        QTest::newRow("empty identifier") << "1.2.3-a..b" << "1.2.3" << 2;
        QTest::newRow("pieces after the third ignored") << "1.2.3.9" << "1.2.3" << 0;
        // Both patch numbers are beyond the largest unsigned 64-bit value, 18446744073709551615,
        // so they cannot be compared through a built-in integer of that width. Plain text order
        // would be wrong too, as "9" sorts after "1".
        QTest::newRow("long numbers") << "1.2.99999999999999999999" << "1.2.100000000000000000000" << -1;
        QTest::newRow("letters in the core") << "1.2a" << "1.2" << 2;
        // In Perl-style patterns "$" also matches just before a final line break, so a pattern
        // that ends in it would accept this text.
        QTest::newRow("trailing line break") << "1.2.10\n" << "1.2.3" << 2;
        QTest::newRow("line break after a build part") << "1.2.3+5\n" << "1.2.3" << 2;
        QTest::newRow("trailing blank") << "1.2.3 " << "1.2.3" << 2;
    }

    void parseAndOrder()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const auto left = AppVersion::parse(a);
        const auto right = AppVersion::parse(b);
        // One unreadable side is enough here. The return keeps the empty optional from being
        // dereferenced below.
        if (order == 2) {
            QVERIFY(!left || !right);
            return;
        }
        QVERIFY(left && right);
        QCOMPARE(AppVersion::compare(*left, *right), order);
        // Swapping the arguments must flip the sign: 1.2.3 against 1.2.10 gives -1, so 1.2.10
        // against 1.2.3 must give 1.
        QCOMPARE(AppVersion::compare(*right, *left), -order);
    }

    // The rows assume the running version 1.2.3 set in callers(): 1.3.0 is newer, 1.2.3 is not. A
    // page switch shows only forced updates, start shows both kinds, and the menu also reports
    // when there is nothing to offer.
    void callers_data()
    {
        QTest::addColumn<QString>("caller");
        QTest::addColumn<QByteArray>("answer"); // empty: a failed request
        QTest::addColumn<int>("updates");       // update dialogs shown
        QTest::addColumn<bool>("forced");
        QTest::addColumn<bool>("latest");       // "当前已是最新版本" shown
        const QByteArray optional = release("1.3.0", false);
        const QByteArray forced = release("1.3.0", true);
        QTest::newRow("page switch, not forced") << "switch" << optional << 0 << false << false;
        QTest::newRow("start, not forced") << "start" << optional << 1 << false << false;
        QTest::newRow("menu, not forced") << "menu" << optional << 1 << false << false;
        QTest::newRow("page switch, forced") << "switch" << forced << 1 << true << false;
        QTest::newRow("start, forced") << "start" << forced << 1 << true << false;
        QTest::newRow("menu, forced") << "menu" << forced << 1 << true << false;
        // The forced flag alone does not bring up the dialog: the published version equals the
        // running one, so the menu gets the plain message.
        QTest::newRow("menu, nothing newer") << "menu" << release("1.2.3", true) << 0 << false << true;
        QTest::newRow("start, nothing newer") << "start" << release("1.2.3", true) << 0 << false << false;
        QTest::newRow("menu, failed request") << "menu" << QByteArray() << 0 << false << true;
        // The version is a JSON number instead of a text. In the next row the payload is a bare
        // text instead of an object.
        QTest::newRow("menu, malformed payload") << "menu" << envelope(QJsonObject{{"version", 130}}) << 0 << false << true;
        QTest::newRow("start, malformed payload") << "start" << envelope("1.3.0") << 0 << false << false;
        // The leading "v" keeps the version from parsing, so it counts as nothing newer, although
        // 1.3 would be above 1.2.3.
        QTest::newRow("menu, published version unreadable") << "menu" << release("v1.3", false) << 0 << false << true;
    }

    void callers()
    {
        QFETCH(QString, caller);
        QFETCH(QByteArray, answer);
        QFETCH(int, updates);
        QFETCH(bool, forced);
        QFETCH(bool, latest);
        running("1.2.3");
        if (answer.isEmpty())
            program->server.script("/client/version/latest", ScriptedAnswer{500, "application/json", envelope({}, "busy", 500)});
        else
            program->server.script("/client/version/latest", ScriptedAnswer{200, "application/json", answer});
        // The kind of answer is worked out from its bytes: rows made by release() contain
        // "updateUrl", the two malformed rows do not, and the empty one stands for the failed
        // request.
        const bool malformed = !answer.isEmpty() && !answer.contains("updateUrl");
        const bool unreadable = answer.contains("v1.3");
        // Must be registered before the check runs. Qt Test also fails the row if the announced
        // message never arrives, so this proves that the unreadable answer is logged.
        if (malformed || unreadable)
            QTest::ignoreMessage(QtCriticalMsg, "the latest version's answer cannot be read");

        // The start case relies on the default arguments, so changing those defaults changes what
        // this row group tests. Judging by the rows, false as first argument holds back optional
        // updates, and false as second allows the "latest" message.
        if (caller == "switch")
            testing::waitForVoid(CheckVersionUtil::checkUpdate(false));
        else if (caller == "start")
            testing::waitForVoid(CheckVersionUtil::checkUpdate());
        else
            testing::waitForVoid(CheckVersionUtil::checkUpdate(true, false));

        QCOMPARE(program->server.received.last().rawQuery, QByteArray("channelLink=0ec819"));
        QCOMPARE(dialogs->updates.size(), updates);
        // The recorded entry is read only when one is expected; the size check above has then made
        // sure that index 0 exists.
        if (updates) {
            QCOMPARE(dialogs->updates[0].forced, forced);
            QCOMPARE(dialogs->updates[0].notes, QString("修复若干问题"));
            QCOMPARE(dialogs->updates[0].url, QString("https://dl.example.net/netvane.exe"));
        }
        QCOMPARE(dialogs->messages(), latest ? QStringList{"当前已是最新版本"} : QStringList{});
        // The message is a mere notice: it has no cancel button text and nothing to run on
        // confirmation.
        if (latest)
            QVERIFY(!dialogs->shown[0].options.cancelText && !dialogs->shown[0].options.onConfirm);
    }

    // Uses the menu's arguments, the case that otherwise reports even a failed request. With a
    // running version that does not parse, no request goes out and no message appears.
    void anUnreadableRunningVersionAsksNothing()
    {
        running("dev build");
        testing::waitForVoid(CheckVersionUtil::checkUpdate(true, false));
        QCOMPARE(program->server.count("/client/version/latest"), 0);
        QVERIFY(dialogs->shown.isEmpty());
    }

    void theDialog()
    {
        QWidget host;
        host.resize(1280, 768);
        host.show();
        // Open dialogs are counted relative to this value, so the checks do not depend on the
        // count being zero at the start.
        const int before = DialogRegistry::openCount();

        // Not forced: "返回" and the close picture; a click beside it closes it.
        auto* optional = new UpdateDialog("notes", false, "https://dl.example.net/a.exe", &host);
        optional->show();
        QCOMPARE(DialogRegistry::openCount(), before + 1);
        QVERIFY(optional->findChild<QToolButton*>("updateClose"));
        QCOMPARE(optional->findChild<AppButton*>("updateBack")->style().width, 120);
        // Turns null once the dialog is destroyed, which lets the test wait for the deletion
        // without touching a dangling pointer.
        QPointer<UpdateDialog> watch(optional);
        QTest::mouseClick(optional, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(!watch);
        QCOMPARE(DialogRegistry::openCount(), before);

        // Forced: a lone wide "更新"; outside clicks do nothing; it stays after "更新", which opens the address.
        auto* forced = new UpdateDialog("notes", true, "https://dl.example.net/b.exe", &host);
        forced->show();
        QVERIFY(!forced->findChild<QToolButton*>("updateClose"));
        QVERIFY(!forced->findChild<AppButton*>("updateBack"));
        AppButton* update = forced->findChild<AppButton*>("updateConfirm");
        QCOMPARE(QSize(update->style().width, update->style().height), QSize(252, 40));
        QTest::mouseClick(forced, Qt::LeftButton, {}, QPoint(5, 5));
        // Gives the event loop time to carry out a close that might have been queued; checking at
        // once could pass too early.
        QTest::qWait(50);
        QVERIFY(forced->isVisible());
        QTest::mouseClick(update, Qt::LeftButton);
        QTRY_COMPARE(browser->opened, QStringList{"https://dl.example.net/b.exe"});
        QVERIFY(forced->isVisible());
        QCOMPARE(DialogRegistry::openCount(), before + 1);

        // An address that is not http or https is not opened.
        auto* odd = new UpdateDialog("notes", false, "file:///etc/passwd", &host);
        odd->show();
        QTest::mouseClick(odd->findChild<AppButton*>("updateConfirm"), Qt::LeftButton);
        QTest::qWait(50);
        // The one entry is b.exe from the forced dialog, which shows that the file address added
        // nothing.
        QCOMPARE(browser->opened.size(), 1);
        forced->dismiss();
    }

    // Notes that wrap to many lines make the card taller: picture, title, notes and buttons one under
    // another, none over the next.
    void wrappedNotesLayOutInOrder_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::newRow("optional") << false;
        QTest::newRow("forced") << true;
    }

    void wrappedNotesLayOutInOrder()
    {
        QFETCH(bool, forced);
        QWidget host;
        host.resize(1280, 768);
        host.show();
        QStringList lines;
        for (int i = 1; i <= 6; ++i)
            lines << QStringLiteral("%1. 修复了连接在网络切换后偶尔无法恢复的问题，并改进了线路列表的加载速度").arg(i);
        auto* dialog = new UpdateDialog(lines.join('\n'), forced, "https://dl.example.net/a.exe", &host);
        dialog->show();
        QWidget* card = dialog->card();
        // Maps each part into the card's coordinates, because a widget's own geometry is relative
        // to its direct parent and parts in nested containers could not be compared. The name must
        // exist, as the found pointer is used unchecked.
        const auto area = [card](const char* name) {
            auto* part = card->findChild<QWidget*>(name);
            return QRect(part->mapTo(card, QPoint()), part->size());
        };
        const QRect title = area("updateTitle");
        const QRect notes = area("updateNotes");
        const QRect button = area("updateConfirm");
        // Depends on the picture being the first label found under the card; another label placed
        // ahead of it would be measured instead.
        auto* picture = card->findChildren<QLabel*>().first();
        QVERIFY(title.top() >= picture->geometry().bottom());
        QVERIFY(notes.top() > title.bottom());
        auto* notesLabel = card->findChild<QLabel*>("updateNotes");
        // Compares the height given with the height the wrapped text needs at its actual width, so
        // notes with cut-off lines fail even when nothing overlaps.
        QVERIFY(notes.height() >= notesLabel->heightForWidth(notes.width()));
        QVERIFY(button.top() > notes.bottom());
        QVERIFY(button.bottom() < card->height());
        dialog->dismiss();
    }

    void aForcedVersionFromTheSandboxAtStart()
    {
        // Takes down the fake program that init() started, before the same process is set up
        // against the sandbox.
        program.reset();
        testing::SandboxProcess sandbox(testing::sandboxProgram());
        QVERIFY2(sandbox.start(), qPrintable(sandbox.output().join('\n')));
        QNetworkAccessManager network;
        QNetworkRequest publish(QUrl(sandbox.controlOrigin + "/control/version"));
        publish.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = network.post(
            publish, QJsonDocument(QJsonObject{{"version", "9.0.0"}, {"forceUpdate", true}, {"updateContent", "必须更新"},
                                               {"updateUrl", "https://dl.example.net/9.exe"}})
                         .toJson());
        // The version has to be published before MyApp is created, or the check at start could
        // miss it. Creating the spy after post() is fine, since finished arrives through the event
        // loop, which first runs in wait().
        QVERIFY(QSignalSpy(reply, &QNetworkReply::finished).wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        reply->deleteLater();

        QTemporaryDir folder;
        testing::setUpProgram(folder.path(), sandbox.apiOrigin, sandbox.caFile);
        running("1.0.0");
        {
            // The inner scope destroys the window before tearDownProgram() takes away what it runs
            // on.
            MyApp root;
            root.resize(1280, 768);
            root.show();
            // The dialog appears only after the answer has come back from the sandbox process,
            // hence the wait of up to ten seconds.
            QTRY_VERIFY_WITH_TIMEOUT(root.findChild<UpdateDialog*>(), 10000);
            UpdateDialog* dialog = root.findChild<UpdateDialog*>();
            QVERIFY(dialog->isForced());
            QVERIFY(dialog->isVisible());
            QVERIFY(DialogRegistry::isAnyOpen());
            dialog->dismiss();
        }
        testing::tearDownProgram();
    }
};

QTEST_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
