/*
 * Drives the "px_plugin" channel the way a program would and checks the replies, the text printed
 * to standard output and the entry points that the plug-in holds. Most cases call serve(), which
 * puts a plug-in object with a chosen core library behind the channel, and then call(), which
 * sends one method and waits for its reply. A few helpers reach into the same loaded copy of the
 * test core to set its start code, end its engine or read the last path, so they need a successful
 * loadLibrary call first. The last case uses the real module instead.
 */
#include "ChannelCall.h"
#include "PluginHost.h"
#include "PxPlugin.h"
#include "linux/PlatformLinux.h"
#include "../support/StdoutCapture.h"
#include "../support/TaskWait.h"

#include <QDir>
#include <optional>
#include <QTest>

#include <dlfcn.h>

using namespace netvane::host;

namespace
{
const std::string core = TEST_CORE_DIR "/libtestcore.so";
const std::string partialCore = TEST_CORE_DIR "/libtestcore_partial.so";

// The test core's own knobs, reached in the copy that the plug-in loaded.
void setStartCode(int32_t code)
{
    // RTLD_NOLOAD gives a handle only when the library is already resident, so this never loads a
    // second copy with a state of its own. A failed QVERIFY here returns from the helper only, and
    // the calling test goes on, marked as failed.
    void* library = dlopen(core.c_str(), RTLD_NOW | RTLD_NOLOAD);
    QVERIFY(library);
    reinterpret_cast<void (*)(int32_t)>(dlsym(library, "testcore_set_start_code"))(code);
    dlclose(library);
}

// A listed value of 0 ends the engine whose end waitForEnd reports; 1 ends the one that it must
// ignore.
void endEngine(int32_t listed)
{
    void* library = dlopen(core.c_str(), RTLD_NOW | RTLD_NOLOAD);
    QVERIFY(library);
    reinterpret_cast<void (*)(int32_t)>(dlsym(library, "testcore_end"))(listed);
    dlclose(library);
}

std::string lastPath()
{
    void* library = dlopen(core.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return {};
    // The text is copied into a std::string while the handle is still held, so the result does not
    // depend on the core's buffer.
    const std::string path = reinterpret_cast<const char* (*)()>(dlsym(library, "testcore_last_path"))();
    dlclose(library);
    return path;
}

QString capturePath()
{
    // The name is fixed, so two captures must not be open at once: each test finishes its own
    // before another begins.
    return QDir(QDir::tempPath()).filePath(QStringLiteral("px_plugin_stdout.txt"));
}
} // namespace

class TestPxPluginPlugin : public QObject
{
    Q_OBJECT

private:
    // The handler registered on this host reaches the plug-in through the member below, so the
    // host has to go first, or a late call could find no plug-in.
    std::unique_ptr<PluginHost> host;
    std::unique_ptr<px_plugin::PxPlugin> plugin;

    // Serves the channel with a plug-in object the test keeps, so it can look at its entry points.
    void serve(const std::string& coreLibrary)
    {
        // Assigning in this order also drops an earlier host, with its handler, before the earlier
        // plug-in is replaced. This matters when one test serves twice.
        host = std::make_unique<PluginHost>();
        plugin = std::make_unique<px_plugin::PxPlugin>(coreLibrary);
        MethodChannel(host->programRegistrar(), "px_plugin")
            .setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                plugin->OnMethodCall(call, std::move(result));
            });
    }

    MethodReply call(const std::string& method, EncodableValue arguments = {})
    {
        auto reply = testing::waitFor(invokeMethod(MethodChannel(host->programRegistrar(), "px_plugin"), method,
                                                   std::move(arguments)));
        // A call that is never answered becomes a failure reply, so a test fails on its comparison
        // and does not read an empty result.
        return reply ? *reply : MethodReply::failure("test-timeout", "");
    }

private slots:
    // Qt Test runs this after each test function and each data row, also after a failure, so every
    // row starts with empty entry points.
    void cleanup()
    {
        host.reset();
        plugin.reset();
    }

    void dispatchByExactName_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("kind"); // 0 text, 1 bool, 2 list, 3 not implemented
        QTest::newRow("getPlatformVersion") << "getPlatformVersion" << 0;
        QTest::newRow("loadLibrary") << "loadLibrary" << 1;
        QTest::newRow("startProxy") << "startProxy" << 0;
        QTest::newRow("stopProxy") << "stopProxy" << 1;
        QTest::newRow("isRunning") << "isRunning" << 1;
        QTest::newRow("getLocalDns") << "getLocalDns" << 2;
        QTest::newRow("case changed") << "LoadLibrary" << 3;
        QTest::newRow("lower case") << "startproxy" << 3;
        QTest::newRow("unknown") << "connect" << 3;
    }

    void dispatchByExactName()
    {
        QFETCH(QString, method);
        QFETCH(int, kind);
        serve(core);
        // Every row sends the same arguments. No row has loaded the core first unless it is the
        // loadLibrary row itself, so startProxy is checked here for the type of its reply, not for
        // success.
        const MethodReply reply = call(method.toStdString(), EncodableMap{{"configPath", "/tmp/x.conf"}});
        if (kind == 3) {
            QCOMPARE(reply.kind, MethodReply::Kind::notImplemented);
            return;
        }
        QVERIFY(reply.succeeded());
        // Each comparison works both ways: for kind 1 the bool must be present and the text and
        // the list must both be absent.
        QCOMPARE(reply.value.getIf<std::string>() != nullptr, kind == 0);
        QCOMPARE(reply.value.getIf<bool>() != nullptr, kind == 1);
        QCOMPARE(reply.value.getIf<EncodableList>() != nullptr, kind == 2);
    }

    void platformVersionNamesTheKernel()
    {
        serve(core);
        const std::string version = *call("getPlatformVersion").value.getIf<std::string>();
        // rfind with position 0 is a prefix test. The prefix has 6 characters, so the size check
        // below asks for at least one character of version after it.
        QVERIFY(version.rfind("Linux ", 0) == 0);
        QVERIFY(version.size() > 6);
    }

    void beforeLoadLibraryNothingIsCalled()
    {
        serve(core);
        // A start that reaches the core prints its code, so empty output shows that startProxy
        // answered without calling it.
        StdoutCapture capture(capturePath());
        QVERIFY(call("startProxy", EncodableMap{{"configPath", "/tmp/a.conf"}}).value == EncodableValue("UNAUTHORIZED"));
        QVERIFY(call("stopProxy").value == EncodableValue(false));
        QVERIFY(call("isRunning").value == EncodableValue(false));
        QCOMPARE(capture.finish(), QString());
    }

    void startRepliesByCodeAndPrintsIt_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("withPath");
        QTest::addColumn<QString>("reply");
        // Only code 0 means OK; positive and negative codes get the same refusal. The last row
        // shows that a missing configPath is no error in the plug-in: the core is still called,
        // with an empty path.
        QTest::newRow("0 with path") << 0 << true << "OK";
        QTest::newRow("1 with path") << 1 << true << "UNAUTHORIZED";
        QTest::newRow("-1 with path") << -1 << true << "UNAUTHORIZED";
        QTest::newRow("0 without path") << 0 << false << "OK";
    }

    void startRepliesByCodeAndPrintsIt()
    {
        QFETCH(int, code);
        QFETCH(bool, withPath);
        QFETCH(QString, reply);
        serve(core);
        QVERIFY(call("loadLibrary").value == EncodableValue(true));
        // This must follow loadLibrary, because the knob is looked up in the library that the
        // plug-in loaded.
        setStartCode(code);

        StdoutCapture capture(capturePath());
        const EncodableValue arguments = withPath ? EncodableValue(EncodableMap{{"configPath", "/tmp/dir/config.conf"}})
                                                  : EncodableValue(EncodableMap{{"other", "x"}});
        const MethodReply answer = call("startProxy", arguments);
        // The capture spans the startProxy call alone, so the output must be exactly the code and
        // a newline, such as "-1\n" for code -1.
        QCOMPARE(capture.finish(), QString::number(code) + QLatin1Char('\n'));
        QVERIFY(answer.value == EncodableValue(reply.toStdString()));
        QCOMPARE(lastPath(), withPath ? std::string("/tmp/dir/config.conf") : std::string());
        QVERIFY(call("isRunning").value == EncodableValue(code == 0));
        // stopProxy answers true only if something was running, so after a refused start it must
        // be false.
        QVERIFY(call("stopProxy").value == EncodableValue(code == 0));
        // The code is kept in the library and not in the plug-in object, so it could otherwise
        // carry over into later tests.
        setStartCode(0);
    }

    void loadLibraryTwiceKeepsWorkingEntryPoints()
    {
        serve(core);
        QVERIFY(call("loadLibrary").value == EncodableValue(true));
        QVERIFY(call("loadLibrary").value == EncodableValue(true));
        QVERIFY(plugin->start_proxy_fn && plugin->stop_proxy_fn && plugin->is_running_fn);
        QVERIFY(call("startProxy", EncodableMap{{"configPath", "/c"}}).value == EncodableValue("OK"));
    }

    // waitForEnd answers true as soon as the core says its engine ended by itself (from the core's own
    // thread), also when that came first; false when the program stops the line, or at once when the core
    // cannot tell.
    void waitForEndAnswersTheEngineEnd()
    {
        serve(core);
        QVERIFY(call("loadLibrary").value == EncodableValue(true));
        QVERIFY(call("startProxy", EncodableMap{{"configPath", "/c"}}).value == EncodableValue("OK"));
        std::optional<MethodReply> answer;
        // Unlike call(), this returns without waiting, so the test can observe that the question
        // stays open. Clearing the answer first keeps an earlier reply from being taken for the
        // new one.
        const auto waitForEnd = [&] {
            answer.reset();
            MethodChannel(host->programRegistrar(), "px_plugin")
                .invokeMethod("waitForEnd", {}, [&answer](MethodReply reply) { answer = std::move(reply); });
        };
        waitForEnd();
        endEngine(1); // the engine for listed programs is the other component's
        // The event loop runs for 50 ms to give a wrong answer time to arrive; checking at once
        // would pass even if one was on its way.
        QTest::qWait(50);
        QVERIFY(!answer);
        endEngine(0);
        QTRY_VERIFY(answer);
        QVERIFY(answer->value == EncodableValue(true));
        QVERIFY(call("isRunning").value == EncodableValue(false));

        // Told before it was asked: kept for the question, and dropped by the next start.
        endEngine(0);
        QVERIFY(call("waitForEnd").value == EncodableValue(true));
        // This end is left unasked on purpose. If the start below did not drop it, the next
        // waitForEnd would be answered true at once.
        endEngine(0);
        QVERIFY(call("startProxy", EncodableMap{{"configPath", "/c"}}).value == EncodableValue("OK"));
        waitForEnd();
        QTest::qWait(50);
        QVERIFY(!answer);
        QVERIFY(call("stopProxy").value == EncodableValue(true));
        QTRY_VERIFY(answer);
        QVERIFY(answer->value == EncodableValue(false));

        // A plug-in that is gone is no longer called.
        plugin.reset();
        // The library has to be still resident after the plug-in is destroyed, or the QVERIFY
        // inside endEngine fails the test.
        endEngine(0);

        serve(partialCore);
        // The result is ignored because this core lacks an export and the load reports false; only
        // the immediate answer of waitForEnd matters here.
        call("loadLibrary");
        QVERIFY(call("waitForEnd").value == EncodableValue(false));
    }

    void coreWithoutIsRunningStoresWhatItFound()
    {
        serve(partialCore);
        QVERIFY(call("loadLibrary").value == EncodableValue(false));
        // A load that reports false is not rolled back: the two exports that were found stay set,
        // and isRunning must cope with its own null pointer.
        QVERIFY(plugin->start_proxy_fn != nullptr);
        QVERIFY(plugin->stop_proxy_fn != nullptr);
        QVERIFY(plugin->is_running_fn == nullptr);
        QVERIFY(call("isRunning").value == EncodableValue(false));
    }

    void missingCoreChangesNothing()
    {
        serve(TEST_CORE_DIR "/libabsent.so");
        QVERIFY(call("loadLibrary").value == EncodableValue(false));
        QVERIFY(!plugin->start_proxy_fn && !plugin->stop_proxy_fn && !plugin->is_running_fn);
    }

    void dnsServersFromTheResolverFile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("servers");
        QTest::newRow("two servers, comments") << "resolv_two.conf" << QStringList{"192.168.1.1", "10.0.0.53"};
        QTest::newRow("none") << "resolv_none.conf" << QStringList{};
        // A file that cannot be opened gives the same result as one without servers: an empty list
        // and no output.
        QTest::newRow("missing file") << "absent.conf" << QStringList{};
    }

    void dnsServersFromTheResolverFile()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, servers);
        std::vector<std::string> found;
        StdoutCapture capture(capturePath());
        // The collector is called directly with a fixture path, so this test needs neither a host
        // nor a plug-in object.
        px_plugin::CollectDnsServers(found, (QStringLiteral(FIXTURE_DIR "/") + file).toStdString());
        const QString printed = capture.finish();
        QStringList got;
        QString expectedPrint;
        for (const auto& server : found)
            got << QString::fromStdString(server);
        for (const auto& server : servers)
            expectedPrint += QLatin1Char('\t') + server + QLatin1Char('\n');
        QCOMPARE(got, servers);
        QCOMPARE(printed, expectedPrint);
    }

    void realModuleRegistersAndBindsTheCoreBesideTheProgram()
    {
        PluginHost realHost;
        // The folder may hold other plug-ins too, so the count is only a lower bound and the
        // channel is checked by name.
        QVERIFY(realHost.loadPlugins(QStringLiteral(PLUGIN_DIR)) >= 1);
        QVERIFY(realHost.hasHandler("px_plugin"));
        const auto loaded = testing::waitFor(invokeMethod(MethodChannel(realHost.programRegistrar(), "px_plugin"), "loadLibrary"));
        QVERIFY(loaded && loaded->value == EncodableValue(true));
        const auto running = testing::waitFor(invokeMethod(MethodChannel(realHost.programRegistrar(), "px_plugin"), "isRunning"));
        QVERIFY(running && running->value == EncodableValue(false));
    }
};

// The replies and waits need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(TestPxPluginPlugin)
#include "tst_px_plugin_plugin.moc"
