// The process-proxy component through its channel: the process table, the SOCKS5 check against the
// sandbox gateway, shortcut targets and application icons.
#include "ChannelCall.h"
#include "PluginHost.h"
#include "ProcessProxy.h"
#include "SandboxProcess.h"
#include "TaskWait.h"
#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTcpServer>
#include <QTemporaryDir>
#include <optional>
#include <QTest>

using namespace netvane::host;

// Sends method calls over a channel to a component in the test's own process, then compares the
// replies and, where it offers accessors, the component's state. init() gives each test a fresh
// host and component. The temporary folder and the environment variables that point into it serve
// the whole run, so files written by one test are still there for the next. call() makes the usual
// round trip and turns a missing reply into a failure, while theModuleLoadsAndAnswers() loads the
// plugin modules into a separate host.
class TestProcessProxy : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<PluginHost> host;
    // Declared after the host, so at the end of the run it is destroyed before the host whose
    // channel leads to it.
    std::unique_ptr<px_process::ProcessProxy> component;

    // Blocks until the reply is there or the time is up. A call without a reply becomes a failure
    // with the code "timeout", so callers can compare the result without checking for an empty
    // one.
    MethodReply call(const std::string& method, EncodableMap arguments = {}, int timeoutMs = 10000)
    {
        MethodChannel channel(host->programRegistrar(), px_process::ProcessProxy::channelName);
        return testing::waitFor(invokeMethod(channel, method, EncodableValue(std::move(arguments))), timeoutMs)
            .value_or(MethodReply::failure("timeout", "no reply in time"));
    }

    // A reply that holds no string becomes "?", which matches no expected answer: the comparison
    // fails with a readable value instead of a null pointer being followed.
    std::string text(const MethodReply& reply) { return reply.value.getIf<std::string>() ? *reply.value.getIf<std::string>() : "?"; }

    // Creates the parent folders as needed, so a test can name a nested path such as "opt/My
    // Apps/tool" directly, and returns the full path for use in expectations.
    QString write(const QString& name, const QByteArray& content, bool executable = false)
    {
        const QString path = folder.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        file.close();
        if (executable)
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        return path;
    }

private slots:
    void initTestCase()
    {
        // The engine for listed programs keeps to a loopback inbound of its own: this test changes no network.
        qputenv("PXCORE_CAPTURE", "off");
        // Port 0 lets the system pick a free port, so the test cannot collide with a listener
        // already running on the machine.
        qputenv("PXCORE_LISTEN", "127.0.0.1:0");
        // Programs and application entries of the fixtures only.
        qputenv("PATH", folder.filePath("bin").toUtf8() + ":/usr/bin:/bin");
        qputenv("XDG_DATA_HOME", folder.filePath("share").toUtf8());
        qputenv("XDG_DATA_DIRS", folder.filePath("system").toUtf8());
    }

    // Qt Test runs this before each test function, so no process list or upstream carries over
    // from the test before.
    void init()
    {
        host = std::make_unique<PluginHost>();
        component = std::make_unique<px_process::ProcessProxy>();
        MethodChannel(host->programRegistrar(), px_process::ProcessProxy::channelName)
            .setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                // The member is read when a call arrives, not when the handler is set, so a call
                // reaches whichever component is current.
                component->OnMethodCall(call, std::move(result));
            });
    }

    // call() would reach the component made in init(), so this test builds its own channel on the
    // host that loaded the modules.
    void theModuleLoadsAndAnswers()
    {
        PluginHost real;
        real.loadPlugins(testing::pluginDir());
        MethodChannel channel(real.programRegistrar(), px_process::ProcessProxy::channelName);
        const auto reply = testing::waitFor(invokeMethod(channel, "loadLibrary"));
        QVERIFY(reply && reply->succeeded());
        // Position 0 means that the answer starts with this text; whatever follows it is left
        // open.
        QVERIFY(reply->value.getIf<std::string>()->find("netvane process proxy") == 0);
    }

    void processTable()
    {
        testing::SandboxProcess sandbox(testing::sandboxProgram());
        QVERIFY2(sandbox.start(), qPrintable(sandbox.output().join('\n')));
        const EncodableMap proxyInfo{{"prxMode", 1},          {"dnsProxyMode", 0},    {"dnsIp", ""},
                                     {"dnsPort", 0},          {"pNames", "firefox,curl"}, {"pid", 0},
                                     {"host", "127.0.0.1"},   {"port", sandbox.gatewayPort}, {"user", "customer-demo01"},
                                     {"pwd", "Demo01pass"}};
        QCOMPARE(call("setProxyInfo", proxyInfo).value, EncodableValue(true));
        // Sent as "firefox,curl" and expected in sorted order, both here and in the channel's
        // list.
        QCOMPARE(component->processes(), (std::set<std::string>{"curl", "firefox"}));
        QCOMPARE(call("listProcesses").value, EncodableValue(EncodableList{"curl", "firefox"}));
        QCOMPARE(component->upstream().port, sandbox.gatewayPort);

        // Refused values answer false and change nothing; a missing or mistyped argument is an error.
        for (const auto& [key, value] : std::vector<std::pair<std::string, EncodableValue>>{
                 {"port", 0}, {"port", 70000}, {"pNames", "bin/evil"}, {"pNames", ""}, {"prxMode", 2}, {"host", ""},
                 {"pwd", "a,b"}, {"user", "a\nb"}}) {
            EncodableMap changed = proxyInfo;
            changed[key] = value;
            // Names differ from the accepted ones in every round: with port 70000 the request
            // carries "wget". Had a refused request been applied, the count of two checked after
            // the loop would show it.
            changed["pNames"] = key == "pNames" ? value : EncodableValue("wget");
            QCOMPARE(call("setProxyInfo", changed).value, EncodableValue(false));
        }
        QCOMPARE(component->processes().size(), size_t(2));
        EncodableMap mistyped = proxyInfo;
        // The right kind of value in the wrong type: a port as text is an error reply, unlike port
        // 70000, which is an integer out of range and answers false.
        mistyped["port"] = "31212";
        QCOMPARE(call("setProxyInfo", mistyped).kind, MethodReply::Kind::error);
        mistyped = proxyInfo;
        mistyped.erase("pwd");
        QCOMPARE(call("setProxyInfo", mistyped).kind, MethodReply::Kind::error);

        QCOMPARE(call("udpProxyDataSwitch", {{"switch", true}}).value, EncodableValue(true));
        QVERIFY(component->udpSwitch());
        // Waiting for the engine's own end: a name leaving the list is no end, the stop of all answers false.
        std::optional<MethodReply> end;
        // Sent without waiting, since the reply is due only when everything stops; call() would
        // block here until its timeout.
        MethodChannel(host->programRegistrar(), px_process::ProcessProxy::channelName)
            .invokeMethod("waitForEnd", {}, [&end](MethodReply reply) { end = std::move(reply); });
        QCOMPARE(call("stopProxy", {{"mode", 1}, {"p", "curl"}}).value, EncodableValue(true));
        QVERIFY(!end);
        QCOMPARE(component->processes(), std::set<std::string>{"firefox"});
        QCOMPARE(call("listProcesses").value, EncodableValue(EncodableList{"firefox"}));
        QCOMPARE(call("stopProxy", {{"mode", 1}, {"p", "../x"}}).value, EncodableValue(false));
        // "0" in place of a name stops all programs, which is what finally answers the pending
        // waitForEnd.
        QCOMPARE(call("stopProxy", {{"mode", 1}, {"p", "0"}}).value, EncodableValue(true));
        QTRY_VERIFY(end);
        QCOMPARE(end->value, EncodableValue(false));
        QVERIFY(component->processes().empty());
        QCOMPARE(call("listProcesses").value, EncodableValue(EncodableList{}));
        QCOMPARE(call("noSuchMethod").kind, MethodReply::Kind::notImplemented);

        // An upstream that does not answer: no routing, and the answer says so.
        QTcpServer closed;
        // Listening and closing again yields a port number that was free a moment ago, so a
        // connection to it should be refused.
        closed.listen(QHostAddress::LocalHost);
        EncodableMap unreachable = proxyInfo;
        unreachable["port"] = static_cast<int>(closed.serverPort());
        closed.close();
        // Twenty seconds instead of the usual ten, so that a slow failure to start still arrives
        // as the component's own false and not as the timeout made in call().
        QCOMPARE(call("setProxyInfo", unreachable, 20000).value, EncodableValue(false));
        QVERIFY(component->processes().empty());
        QCOMPARE(call("listProcesses").value, EncodableValue(EncodableList{}));
    }

    void checkSocks5AgainstTheGateway()
    {
        testing::SandboxProcess sandbox(testing::sandboxProgram());
        QVERIFY2(sandbox.start(), qPrintable(sandbox.output().join('\n')));
        const auto check = [&](int port, const std::string& user, const std::string& password) {
            return text(call("checkSocks5", {{"host", "127.0.0.1"}, {"port", port}, {"user", user}, {"pwd", password}}));
        };
        QCOMPARE(check(sandbox.gatewayPort, "customer-demo01", "Demo01pass"), "check success");
        QCOMPARE(check(sandbox.gatewayPort, "customer-demo01", "wrong"), "check failed");
        // The password is the one accepted above, so the refusal comes from the longer user name
        // alone.
        QCOMPARE(check(sandbox.gatewayPort, "customer-demo01-country-XX", "Demo01pass"), "check failed");

        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        const int closedPort = closed.serverPort();
        closed.close();
        QCOMPARE(check(closedPort, "a", "b"), "check failed");

        // A server that accepts and never answers: the check gives up after five seconds.
        QTcpServer silent;
        silent.listen(QHostAddress::LocalHost);
        // The five seconds fit within the ten that call() waits, so the answer compared is the
        // component's own.
        QCOMPARE(check(silent.serverPort(), "a", "b"), "check failed");
    }

    void realPaths()
    {
        const QString program = write("bin/myprog", "#!/bin/sh\n", true);
        const QString spaced = write("opt/My Apps/tool", "#!/bin/sh\n", true);
        const QString plain = write("notes.txt", "text");
        QFile::link(program, folder.filePath("link1"));
        // A link to a link: the expected target is the program at the end of the chain, not link1.
        QFile::link(folder.filePath("link1"), folder.filePath("link2"));

        // The entries cover a bare name found through PATH with its %U dropped, a quoted path with
        // a space and an argument after it, and an Exec line in another section. In c.desktop,
        // myprog exists but stands under the action, so the main section's missing program decides
        // and the answer is empty.
        const QList<std::pair<QString, QString>> cases{
            {write("a.desktop", "[Desktop Entry]\nName=A\nExec=myprog %U\n"), program},
            {write("b.desktop", "[Desktop Entry]\nExec=\"" + spaced.toUtf8() + "\" --flag\n"), spaced},
            {write("c.desktop", "[Desktop Action x]\nExec=myprog\n[Desktop Entry]\nExec=missing-program\n"), ""},
            {write("d.desktop", "[Desktop Entry]\nName=no exec\n"), ""},
            {folder.filePath("link2"), program},
            {plain, ""},
            {folder.filePath("nothing-here"), ""},
        };
        for (const auto& [link, target] : cases)
            QCOMPARE(QString::fromStdString(text(call("getRealPath", {{"linkFilePath", link.toStdString()}}))), target);
        QCOMPARE(call("getRealPath", {{"linkFilePath", 5}}).kind, MethodReply::Kind::error);
    }

    void icons()
    {
        const QString themed = write("bin/painter", "#!/bin/sh\n", true);
        const QString plainProgram = write("bin/zebra", "#!/bin/sh\n", true);
        // Links the program to its icon: Exec names painter, and Icon names the image saved below
        // in the hicolor theme. zebra gets no such entry and so takes the fallback path.
        write("share/applications/painter.desktop",
              "[Desktop Entry]\nName=Painter\nExec=painter %F\nIcon=painter-icon\n");
        QImage red(48, 48, QImage::Format_ARGB32);
        red.fill(Qt::red);
        QDir().mkpath(folder.filePath("system/icons/hicolor/48x48/apps"));
        QVERIFY(red.save(folder.filePath("system/icons/hicolor/48x48/apps/painter-icon.png")));

        const auto save = [&](const QString& source, const QString& target) {
            const MethodReply reply =
                call("saveWinIcon", {{"iconFilePath", source.toStdString()}, {"imgFilePath", target.toStdString()}});
            // A reply without an integer gives -1, distinct from the codes 0, 1 and 2 expected
            // below.
            return reply.value.getIf<int32_t>() ? *reply.value.getIf<int32_t>() : -1;
        };
        QCOMPARE(save(themed, folder.filePath("painter.png")), 0);
        const QImage icon(folder.filePath("painter.png"));
        // The source image is 48 by 48, so this size shows that the icon was scaled up and not
        // just copied.
        QCOMPARE(icon.size(), QSize(64, 64));
        QCOMPARE(icon.pixelColor(32, 32), QColor(Qt::red));

        QCOMPARE(save(plainProgram, folder.filePath("zebra.png")), 0);
        const QImage monogram(folder.filePath("zebra.png"));
        QCOMPARE(monogram.size(), QSize(64, 64));
        // Near the top edge in the middle column, clear of the letter, so it shows the background
        // colour.
        QCOMPARE(monogram.pixelColor(32, 4), QColor(0x2B, 0xAC, 0xB2));
        bool hasWhite = false;
        // One nearly white pixel in the middle 32 by 32 is enough, so the check does not depend on
        // the font or the exact shape of the letter.
        for (int x = 16; x < 48 && !hasWhite; ++x) {
            for (int y = 16; y < 48 && !hasWhite; ++y)
                hasWhite = monogram.pixelColor(x, y).lightness() > 240;
        }
        QVERIFY(hasWhite); // the letter

        // The two failures have their own codes: 1 for a source that does not exist, 2 for a
        // target whose folder does not exist.
        QCOMPARE(save(folder.filePath("missing"), folder.filePath("x.png")), 1);
        QCOMPARE(save(themed, folder.filePath("no/such/folder/x.png")), 2);
    }
};

QTEST_MAIN(TestProcessProxy)
#include "tst_process_proxy.moc"
