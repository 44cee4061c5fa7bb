// Per-application proxying: the application list store (file rules, drops, the stored text), the
// synchronisation with the process-proxy component while connected, and the page's controller.
#include "FakeServiceProgram.h"
#include "PluginHost.h"
#include "TaskWait.h"
#include "base/DetachedTask.h"
#include "base/KeyValueStore.h"
#include "platform/ApplicationFiles.h"
#include "platform/UrlLauncher.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "service/AccelerateService.h"
#include "service/PEUtil.h"
#include "service/UserService.h"
#include "views/process_proxy/FileSources.h"
#include "views/process_proxy/ProcessProxyController.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>

using namespace netvane::host;
using testing::envelope;
using testing::ScriptedAnswer;

namespace
{

QString text(const EncodableValue& value)
{
    if (const auto* s = std::get_if<std::string>(&value))
        return QString::fromStdString(*s);
    if (const auto* b = std::get_if<bool>(&value))
        return *b ? "true" : "false";
    if (const auto* i = std::get_if<int32_t>(&value))
        return QString::number(*i);
    if (const auto* l = std::get_if<int64_t>(&value))
        return QString::number(*l);
    return "?";
}

// A file in `folder`, executable or not.
QString makeFile(const QDir& folder, const QString& name, bool executable)
{
    QFile file(folder.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\n");
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFile::ExeOwner);
    return file.fileName();
}

// Calls a plug-in object has taken and not answered yet.
struct OwedAnswers
{
    std::vector<std::unique_ptr<MethodResult>> owed;
};

struct AnsweringPicker : FilePicker
{
    std::optional<QString> answer;
    QCoro::Task<std::optional<QString>> pickExecutable() override { co_return answer; }
};

} // namespace

class TestPerApplication : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testing::FakeServiceProgram> program;
    QTemporaryDir files;
    QDir dir;
    // What the fake component was asked, "method key=value ..." with the keys in order.
    QStringList calls;
    QString checkReply;
    QHash<QString, QString> shortcutTargets; // getRealPath
    QHash<QString, int> iconAnswers;         // saveWinIcon by executable; 0 when absent
    QString failingShortcut;                 // getRealPath answers an error for it
    bool holdChecks = false;                 // checkSocks5 answers only when released
    bool componentRunning = true;            // the answer to the once-a-second "isRunning"
    int runningQuestions = 0;
    std::unique_ptr<MethodResult> heldCheck;
    std::unique_ptr<MethodResult> endWait; // a "waitForEnd" call, answered when the test ends the engine

    QStringList callsOf(const QString& method) const
    {
        QStringList matching;
        for (const QString& call : calls) {
            if (call.startsWith(method + " ") || call == method)
                matching.append(call);
        }
        return matching;
    }

    QString iconFolder() const { return QDir(program->folder.path()).filePath("appsIconDic"); }
    QString stored() const
    {
        return ServiceRegistry::instance().find<KeyValueStore>().getString(PEUtil::savedAppsKey, "(none)");
    }
    QStringList names() const
    {
        QStringList listed;
        for (const ApplicationModel& app : *PEUtil::getAllApplications().value())
            listed.append(app.appName + "|" + app.lnkPath.section('/', -1));
        return listed;
    }

    void connectListedApplications()
    {
        AccelerateService& service = AccelerateService::to();
        service.isDynamicLine = true;
        testing::waitForVoid(service.connect({"127.0.0.1", 1080, "u", "p", {}, std::nullopt}, 0));
    }

    bool settles(ConnectState state)
    {
        QDeadlineTimer deadline(10000);
        while ((AccelerateService::to().connectState() != state || AccelerateService::to().connectProgress().isAnimating()) &&
               !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        return AccelerateService::to().connectState() == state;
    }

private slots:
    void init()
    {
        calls.clear();
        checkReply = "check success";
        shortcutTargets.clear();
        iconAnswers.clear();
        failingShortcut.clear();
        holdChecks = false;
        componentRunning = true;
        runningQuestions = 0;
        heldCheck.reset();
        endWait.reset();
        dir = QDir(files.path());
        auto host = std::make_unique<PluginHost>();
        MethodChannel(host->programRegistrar(), "px_plugin")
            .setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> result) { result->success(true); });
        MethodChannel(host->programRegistrar(), "px_process_plugin")
            .setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                const QString method = QString::fromStdString(call.method);
                if (method == "isRunning") {
                    ++runningQuestions;
                    return result->success(componentRunning);
                }
                if (method == "waitForEnd") {
                    endWait = std::move(result);
                    return;
                }
                QStringList record{method};
                EncodableMap arguments;
                if (const auto* map = std::get_if<EncodableMap>(&call.arguments))
                    arguments = *map;
                for (const auto& [key, value] : arguments) {
                    if (method == "setProxyInfo" && key != "pNames")
                        continue; // the upstream and the fixed values are the component's tests' concern
                    record.append(QString::fromStdString(key) + "=" + text(value));
                }
                calls.append(record.join(' '));
                const auto argument = [&](const char* key) { return text(arguments[key]); };
                if (method == "checkSocks5" && holdChecks) {
                    heldCheck = std::move(result);
                    return;
                }
                if (method == "checkSocks5")
                    return result->success(checkReply.toStdString());
                if (method == "getRealPath") {
                    if (argument("linkFilePath") == failingShortcut)
                        return result->error("broken", "no such shortcut");
                    return result->success(shortcutTargets.value(argument("linkFilePath")).toStdString());
                }
                if (method == "saveWinIcon")
                    return result->success(int32_t(iconAnswers.value(argument("iconFilePath"), 0)));
                if (method == "loadLibrary")
                    return result->success(std::string("fake process proxy"));
                result->success(true);
            });
        program = std::make_unique<testing::FakeServiceProgram>();
        QVERIFY(program->setUp(std::move(host)));
        ServiceRegistry& registry = ServiceRegistry::instance();
        registry.putInstance<DialogPresenter>(std::make_unique<testing::RecordingDialogs>());
        registry.putInstance<LoginPresenter>(std::make_unique<testing::RecordingLogin>());
        registry.putInstance<UrlLauncher>(std::make_unique<testing::RecordingBrowser>());
        registry.find<KeyValueStore>().setString("token", "T");
        testing::FakeServer& server = program->server;
        server.script("/client/index/customer", ScriptedAnswer{200, "application/json", envelope("13800138000")});
        server.script("/client/customer/realName", ScriptedAnswer{200, "application/json", envelope(true)});
        server.script("/client/index/available", ScriptedAnswer{200, "application/json", envelope("50.00")});
        server.script("/client/region/risk", ScriptedAnswer{200, "application/json", envelope(true)});
        server.script("/client/index/ip", ScriptedAnswer{200, "application/json", envelope("203.0.113.9")});
    }

    void cleanup()
    {
        endWait.reset(); // answered while the service still waits for it
        program.reset();
        for (const QString& name : dir.entryList(QDir::Files))
            dir.remove(name);
    }

    void fileRules_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("executableBit");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("appName");
        QTest::newRow("upper-case extension, no execute bit") << "Tool.EXE" << false << int(PEUtil::FileKind::other) << "";
        QTest::newRow("name with .exe") << "Tool.exe" << false << int(PEUtil::FileKind::executable) << "Tool";
        QTest::newRow("every .exe removed") << "a.exe.exe" << false << int(PEUtil::FileKind::executable) << "a";
        QTest::newRow("execute bit") << "runner" << true << int(PEUtil::FileKind::executable) << "runner";
        QTest::newRow("desktop entry") << "editor.desktop" << false << int(PEUtil::FileKind::shortcut) << "";
        QTest::newRow("plain file") << "notes.txt" << false << int(PEUtil::FileKind::other) << "";
    }

    void fileRules()
    {
        QFETCH(QString, name);
        QFETCH(bool, executableBit);
        QFETCH(int, kind);
        QFETCH(QString, appName);
        const QString path = makeFile(dir, name, executableBit);
        QCOMPARE(int(PEUtil::kindOf(path)), kind);
        if (!appName.isEmpty())
            QCOMPARE(PEUtil::appNameOf(path), appName);
        QCOMPARE(PEUtil::processNameOf(path), name);
        QCOMPARE(PEUtil::processNameOf("/opt/tools/"), QString());
    }

    void windowsRules()
    {
        using namespace ApplicationFiles;
        QVERIFY(!windowsIsExecutable("Tool.EXE") && !windowsIsShortcut("Tool.EXE"));
        QVERIFY(windowsIsExecutable("Tool.exe"));
        QVERIFY(windowsIsShortcut("app.exe.lnk") && windowsIsExecutable("app.exe.lnk")); // the shortcut test goes first
        QVERIFY(windowsIsShortcut("a.lnk.txt"));
        // The file dialog answers with "/"; the rules and the stored list work with "\\".
        QCOMPARE(windowsNativePath("C:/Program Files/Tool/app.exe"), QString("C:\\Program Files\\Tool\\app.exe"));
        QCOMPARE(windowsNativePath("C:\\Tools\\app.exe"), QString("C:\\Tools\\app.exe"));
    }

    void dropsAndTheStoredText()
    {
        const QString tool = makeFile(dir, "tool", true);
        const QString twice = makeFile(dir, "a.exe.exe", false);
        const QString noIcon = makeFile(dir, "noicon", true);
        const QString editor = makeFile(dir, "editor.desktop", false);
        const QString broken = makeFile(dir, "broken.desktop", false);
        const QString notes = makeFile(dir, "notes.txt", false);
        shortcutTargets.insert(editor, "/usr/bin/editor");
        iconAnswers.insert(noIcon, 1);

        const QStringList dropped{editor, tool, notes, broken, noIcon, twice};
        QCOMPARE(testing::waitFor(PEUtil::dropApplication(dropped)).value().value(), true);
        // Executables as they come, shortcuts together at the end.
        QCOMPARE(names(), (QStringList{"tool|", "a|", "editor|editor.desktop"}));
        QVERIFY(QDir(iconFolder()).exists());
        QCOMPARE(callsOf("saveWinIcon").first(),
                 "saveWinIcon iconFilePath=/usr/bin/editor imgFilePath=" + iconFolder() + "/editor_icon.png");
        const QString expected = QString("[{\"appName\":\"tool\",\"iconPath\":\"%1/tool_icon.png\",\"lnkPath\":\"\",\"realPath\":\"%2\"},"
                                         "{\"appName\":\"a\",\"iconPath\":\"%1/a_icon.png\",\"lnkPath\":\"\",\"realPath\":\"%3\"},"
                                         "{\"appName\":\"editor\",\"iconPath\":\"%1/editor_icon.png\",\"lnkPath\":\"%4\",\"realPath\":\"/usr/bin/editor\"}]")
                                     .arg(iconFolder(), tool, twice, editor);
        QCOMPARE(stored(), expected);
    }

    void replacingAndRemoving()
    {
        const QString first = makeFile(dir, "one.desktop", false);
        const QString second = makeFile(dir, "two.desktop", false);
        const QString other = makeFile(dir, "other", true);
        shortcutTargets.insert(first, "/usr/bin/app");
        shortcutTargets.insert(second, "/usr/bin/app");
        // Two shortcuts to one program in one drop: two entries.
        testing::waitFor(PEUtil::dropApplication({first, second, other}));
        QCOMPARE(names(), (QStringList{"other|", "app|one.desktop", "app|two.desktop"}));
        // Dropping one again later: the entries for that program go, the new one comes last.
        testing::waitFor(PEUtil::dropApplication({second}));
        QCOMPARE(names(), (QStringList{"other|", "app|two.desktop"}));

        // Two programs with one file name share the icon file.
        QDir sub(dir.filePath("sub"));
        sub.mkpath(".");
        const QString again = makeFile(sub, "other", true);
        testing::waitFor(PEUtil::dropApplication({again}));
        const AppList apps = *PEUtil::getAllApplications().value();
        QCOMPARE(apps.size(), 3);
        QCOMPARE(apps.last().iconPath, apps.first().iconPath);
        sub.removeRecursively();

        // Nothing usable dropped: the value is written again all the same (in the compact form).
        KeyValueStore& store = ServiceRegistry::instance().find<KeyValueStore>();
        const QString compact = stored();
        store.setString(PEUtil::savedAppsKey, "[ ]");
        testing::waitFor(PEUtil::dropApplication({makeFile(dir, "notes.txt", false)}));
        QCOMPARE(stored(), compact);

        // Everything removed: "[]", read again on every call while empty.
        PEUtil::setApplications({});
        QCOMPARE(stored(), QString("[]"));
        QVERIFY(PEUtil::getAllApplications().value()->isEmpty());
        store.setString(PEUtil::savedAppsKey, "[{\"appName\":\"x\",\"iconPath\":\"i\",\"lnkPath\":\"\",\"realPath\":\"/x\"}]");
        QCOMPARE(PEUtil::getAllApplications().value()->size(), 1);
    }

    // Without the icon folder nothing is written anywhere (least of all "/<name>_icon.png" at the root):
    // the drop ends with a clear error and the list stays as it was.
    void noIconFolder_data()
    {
        QTest::addColumn<bool>("supportFolderGone");
        QTest::newRow("the icon folder's name taken by a file") << false;
        QTest::newRow("the application-support folder gone") << true;
    }

    void noIconFolder()
    {
        QFETCH(bool, supportFolderGone);
        ProcessProxyController& page = ProcessProxyController::to();
        const QString tool = makeFile(dir, "tool", true);
        const QString blocked = supportFolderGone ? program->folder.path() : iconFolder();
        if (supportFolderGone)
            QVERIFY(QDir(blocked).removeRecursively());
        QFile taken(blocked);
        QVERIFY(taken.open(QIODevice::WriteOnly));
        taken.close();

        emit FileDrops::to().filesDropped({tool});
        QTRY_COMPARE(program->toasts->warnings,
                     QStringList{QStringLiteral("无法创建程序的数据文件夹，应用程序未添加")});
        QVERIFY(callsOf("saveWinIcon").isEmpty());
        QVERIFY(page.appList().isEmpty());
        QVERIFY(QFile::remove(blocked));
    }

    void damagedValueAndChannelErrors()
    {
        KeyValueStore& store = ServiceRegistry::instance().find<KeyValueStore>();
        for (const QString damaged : {"not json", "[{\"appName\":\"x\"}]", "[{\"appName\":1,\"iconPath\":\"\",\"lnkPath\":\"\",\"realPath\":\"\"}]", "{}"}) {
            store.setString(PEUtil::savedAppsKey, damaged);
            const auto read = PEUtil::getAllApplications();
            QVERIFY2(!read.succeeded(), qPrintable(damaged));
            QCOMPARE(stored(), damaged); // kept until the next write
        }
        store.setString(PEUtil::savedAppsKey, "");

        // A channel error ends the drop; what was added before it stays.
        const QString tool = makeFile(dir, "tool", true);
        failingShortcut = makeFile(dir, "bad.desktop", false);
        const auto dropped = testing::waitFor(PEUtil::dropApplication({tool, failingShortcut}));
        QVERIFY(dropped && !dropped->succeeded());
        QCOMPARE(names(), QStringList{"tool|"});
    }

    void synchronisationWhileConnected()
    {
        ProcessProxyController::to().setProxyType(false);
        // An empty list: connected, and the component is not asked anything.
        connectListedApplications();
        QVERIFY(settles(ConnectState::connected));
        QVERIFY(callsOf("checkSocks5").isEmpty());

        const QString a = makeFile(dir, "alpha", true);
        const QString b = makeFile(dir, "beta", true);
        // One added: one check and one setProxyInfo with that name.
        testing::waitFor(PEUtil::dropApplication({a}));
        QTRY_COMPARE_WITH_TIMEOUT(callsOf("setProxyInfo"), QStringList{"setProxyInfo pNames=alpha"}, 3000);
        QCOMPARE(callsOf("checkSocks5").size(), 1);

        // One added and one removed in the same second.
        calls.clear();
        PEUtil::setApplications({{"beta", "", "", b}});
        QTRY_COMPARE_WITH_TIMEOUT(callsOf("stopProxy"), QStringList{"stopProxy mode=1 p=alpha"}, 3000);
        QCOMPARE(callsOf("setProxyInfo"), QStringList{"setProxyInfo pNames=beta"});
        QCOMPARE(callsOf("checkSocks5").size(), 1);

        // Two programs with one file name: the name twice.
        calls.clear();
        PEUtil::setApplications({{"beta", "", "", b}, {"beta", "", "", "/opt/beta"}, {"alpha", "", "", a}});
        QTRY_COMPARE_WITH_TIMEOUT(callsOf("setProxyInfo"), QStringList{"setProxyInfo pNames=alpha"}, 3000);
        // An order-only difference: one check, nothing sent, then quiet.
        calls.clear();
        PEUtil::setApplications({{"alpha", "", "", a}, {"beta", "", "", b}});
        QTRY_COMPARE_WITH_TIMEOUT(callsOf("checkSocks5").size(), 1, 3000);
        QTest::qWait(2500);
        QCOMPARE(calls.size(), 1);

        // One removed: one check and one stop with that name.
        calls.clear();
        PEUtil::setApplications({{"beta", "", "", b}});
        QTRY_COMPARE_WITH_TIMEOUT(callsOf("stopProxy"), QStringList{"stopProxy mode=1 p=alpha"}, 3000);
        QCOMPARE(callsOf("checkSocks5").size(), 1);
        QVERIFY(callsOf("setProxyInfo").isEmpty());

        // Disconnecting: one stop for every process.
        calls.clear();
        testing::waitForVoid(AccelerateService::to().disconnect());
        QVERIFY(settles(ConnectState::disconnected));
        QCOMPARE(callsOf("stopProxy"), QStringList{"stopProxy mode=1 p=0"});
        QTest::qWait(1500); // the timer went with the connection
        QCOMPARE(calls.size(), 1);
    }

    // A pass still waiting for its check when the line goes must not route anything afterwards.
    void aPassWaitingForItsCheckSendsNothingAfterATearDown_data()
    {
        QTest::addColumn<bool>("firstPass");
        QTest::newRow("a pass of the timer") << false;
        QTest::newRow("the first pass, while connecting") << true;
    }

    void aPassWaitingForItsCheckSendsNothingAfterATearDown()
    {
        QFETCH(bool, firstPass);
        ProcessProxyController::to().setProxyType(false);
        holdChecks = true;
        if (firstPass) {
            testing::waitFor(PEUtil::dropApplication({makeFile(dir, "alpha", true)}));
            AccelerateService& service = AccelerateService::to();
            service.isDynamicLine = true;
            launch(service.connect({"127.0.0.1", 1080, "u", "p", {}, std::nullopt}, 0), QStringLiteral("connect"));
        } else {
            connectListedApplications();
            QVERIFY(settles(ConnectState::connected));
            testing::waitFor(PEUtil::dropApplication({makeFile(dir, "alpha", true)}));
        }
        QTRY_VERIFY_WITH_TIMEOUT(heldCheck != nullptr, 5000);

        calls.clear();
        // While connecting, a logout (the way the user menu makes it); once connected, a disconnect.
        if (firstPass) {
            UserService::to().reset();
        } else {
            launch(AccelerateService::to().disconnect(), QStringLiteral("disconnect"));
            QTRY_COMPARE_WITH_TIMEOUT(callsOf("stopProxy"), QStringList{"stopProxy mode=1 p=0"}, 5000);
        }
        heldCheck->success(std::string("check success"));
        heldCheck.reset();
        QVERIFY(settles(ConnectState::disconnected));
        QTest::qWait(1500);
        QCOMPARE(calls, QStringList{"stopProxy mode=1 p=0"});
    }

    // The program ends while the component still owes an answer: the answer reaches the connection
    // service while it exists (a write to a freed service is what the sanitizer run would catch), and the
    // attempt ends as a failed one.
    void endingWhileTheComponentOwesAnAnswer()
    {
        ProcessProxyController::to().setProxyType(false);
        holdChecks = true;
        testing::waitFor(PEUtil::dropApplication({makeFile(dir, "alpha", true)}));
        AccelerateService& service = AccelerateService::to();
        service.isDynamicLine = true;
        launch(service.connect({"127.0.0.1", 1080, "u", "p", {}, std::nullopt}, 0), QStringLiteral("connect"));
        QTRY_VERIFY_WITH_TIMEOUT(heldCheck != nullptr, 5000);
        // Owed by a plug-in object, as the real component owes it: it goes with the plug-ins.
        auto owing = std::make_unique<OwedAnswers>();
        owing->owed.push_back(std::move(heldCheck));
        PluginRegistrar(ServiceRegistry::instance().find<PluginHost>().programRegistrar()).addPlugin(std::move(owing));
        QList<ConnectState> states;
        connect(&service, &AccelerateService::connectStateChanged, this, [&] { states << service.connectState(); });

        program.reset();
        // Two changes, failed and then disconnected (each read once the handlers it started have run).
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.last(), ConnectState::disconnected);
    }

    void aFailedFirstCheckFailsTheConnection()
    {
        ProcessProxyController::to().setProxyType(false);
        testing::waitFor(PEUtil::dropApplication({makeFile(dir, "alpha", true)}));
        checkReply = "check failed";
        connectListedApplications();
        QVERIFY(settles(ConnectState::disconnected));
        QCOMPARE(program->toasts->warnings, QStringList{"连接失败"});
        QCOMPARE(callsOf("checkSocks5").size(), 1);
        QVERIFY(callsOf("setProxyInfo").isEmpty());
    }

    // The listed programs' line whose upstream went away: the component says so, and the connection
    // fails as a failed start does. With nothing listed there is no line to ask about.
    void aListedLineThatStopsCarryingTrafficFails()
    {
        ProcessProxyController::to().setProxyType(false);
        testing::waitFor(PEUtil::dropApplication({makeFile(dir, "alpha", true)}));
        connectListedApplications();
        QVERIFY(settles(ConnectState::connected));
        QTRY_VERIFY_WITH_TIMEOUT(runningQuestions > 0, 3000);
        QVERIFY(program->toasts->warnings.isEmpty());

        componentRunning = false;
        QVERIFY(settles(ConnectState::disconnected));
        QCOMPARE(program->toasts->warnings, QStringList{"连接失败"});
        QCOMPARE(callsOf("stopProxy"), QStringList{"stopProxy mode=1 p=0"});
    }

    // The component tells at once that its engine ended by itself (its helper was killed).
    void aListedLineWhoseEngineEndsFailsAtOnce()
    {
        ProcessProxyController::to().setProxyType(false);
        testing::waitFor(PEUtil::dropApplication({makeFile(dir, "alpha", true)}));
        connectListedApplications();
        QVERIFY(settles(ConnectState::connected));
        QTRY_VERIFY_WITH_TIMEOUT(endWait, 3000);
        endWait->success(true);
        QVERIFY(settles(ConnectState::disconnected));
        QCOMPARE(program->toasts->warnings, QStringList{"连接失败"});
        QCOMPARE(callsOf("stopProxy"), QStringList{"stopProxy mode=1 p=0"});
    }

    void pageController()
    {
        ServiceRegistry& registry = ServiceRegistry::instance();
        auto pickerFake = std::make_unique<AnsweringPicker>();
        AnsweringPicker* picker = pickerFake.get();
        registry.putInstance<FilePicker>(std::move(pickerFake));
        ProcessProxyController& page = ProcessProxyController::to();
        QVERIFY(page.proxyAll());
        QVERIFY(page.appList().isEmpty());

        // A cancelled file dialog changes nothing; a picked file is added.
        testing::waitForVoid(page.selectFile());
        QCOMPARE(stored(), QString("(none)"));
        const QString a = makeFile(dir, "alpha", true);
        const QString b = makeFile(dir, "beta", true);
        picker->answer = a;
        testing::waitForVoid(page.selectFile());
        QCOMPARE(page.appList().size(), 1);

        // Drops arrive from the window whatever the mode; in delete mode the removals so far go with them.
        emit FileDrops::to().filesDropped({b});
        QTRY_COMPARE(page.appList().size(), 2);
        page.setIsDeleting(true);
        page.removeApp(0);
        QCOMPARE(page.appList().size(), 1);
        QCOMPARE(PEUtil::getAllApplications().value()->size(), 1); // the store's memory, not yet stored
        QVERIFY(stored().contains("alpha"));
        const QString c = makeFile(dir, "gamma", true);
        emit FileDrops::to().filesDropped({c});
        QTRY_COMPARE(page.appList().size(), 2);
        QVERIFY(!stored().contains("alpha"));
        QVERIFY(page.isDeleting());

        // Everything removed and "完成": "[]" stored, delete mode left.
        page.removeApp(1);
        page.removeApp(0);
        testing::waitForVoid(page.deleteFile());
        QCOMPARE(stored(), QString("[]"));
        QVERIFY(!page.isDeleting());
        QVERIFY(page.appList().isEmpty());
    }

    void proxyTypeSurvivesARestart()
    {
        ProcessProxyController::to().setProxyType(false);
        const QString folder = program->folder.path();
        testing::tearDownProgram();
        testing::setUpProgram(folder, program->server.origin());
        QVERIFY(!ProcessProxyController::to().proxyAll());
        QCOMPARE(ServiceRegistry::instance().find<KeyValueStore>().getBool("proxy_type", true), false);
    }
};

QTEST_GUILESS_MAIN(TestPerApplication)
#include "tst_per_application.moc"
