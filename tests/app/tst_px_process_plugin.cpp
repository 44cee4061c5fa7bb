// The program's client of the process-proxy channel, against a scripted handler.
#include "GlobalBinding.h"
#include "PluginHost.h"
#include "StdoutCapture.h"
#include "TaskWait.h"
#include "binding/ServiceRegistry.h"
#include "px_process_plugin/PxProcessPlugin.h"

#include <QDir>
#include <QTest>

using namespace netvane::host;

// The plugin under test talks to a real channel whose other end is a handler scripted by each
// test. The handler records every call and answers from the tables below, so a test can check both
// the arguments sent and what the plugin makes of the reply.
class TestPxProcessPlugin : public QObject
{
    Q_OBJECT

private:
    // In order of arrival, including calls that end as not implemented, since recording comes
    // before the reply is chosen.
    QList<MethodCall> calls;
    // The reply to each method, by name; "stopProxy" replies in turn from `stopReplies`.
    std::map<std::string, EncodableValue> replies;
    // Used up from the front; once empty, "stopProxy" is looked up in `replies` like the other
    // methods.
    QList<EncodableValue> stopReplies;

private slots:
    void init()
    {
        calls.clear();
        replies.clear();
        stopReplies.clear();
        ServiceRegistry::instance().reset();
        GlobalBinding::facilities();
        auto host = std::make_unique<PluginHost>();
        // The handler is set while `host` is still held here, as the move into the registry below
        // leaves it null. It captures this test object, which outlives the host that cleanup()
        // drops.
        MethodChannel(host->programRegistrar(), PxProcessPlugin::channelName)
            .setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                calls.append(call);
                if (call.method == "stopProxy" && !stopReplies.isEmpty())
                    return result->success(stopReplies.takeFirst());
                // Looked up at each call, so a test may add or change a reply between two calls.
                // An entry is not used up and serves repeated calls.
                const auto found = replies.find(call.method);
                if (found == replies.end())
                    return result->notImplemented();
                result->success(found->second);
            });
        ServiceRegistry::instance().putInstance(std::move(host));
    }

    void cleanup() { ServiceRegistry::instance().reset(); }

    void setProxyInfoSendsTheFixedArgumentsThenTheUdpSwitch()
    {
        replies["setProxyInfo"] = true;
        replies["udpProxyDataSwitch"] = EncodableValue();
        PxProcessPlugin plugin;
        const auto done = testing::waitFor(plugin.setProxyInfo("127.0.0.1", 31212, "u", "p", {"firefox", "curl"}));
        QVERIFY(done && done->succeeded() && done->value());
        // The second call may arrive after the first result is settled, so the count is retried.
        QTRY_COMPARE(calls.size(), 2);
        QCOMPARE(calls[0].method, std::string("setProxyInfo"));
        // The whole map is compared, so a missing or an extra key fails too. The process names
        // travel as one string joined by commas.
        const EncodableMap expected{{"prxMode", 1},   {"dnsProxyMode", 0}, {"dnsIp", ""},          {"dnsPort", 0},
                                    {"pNames", "firefox,curl"}, {"pid", 0}, {"host", "127.0.0.1"}, {"port", 31212},
                                    {"user", "u"},    {"pwd", "p"}};
        QCOMPARE(*calls[0].arguments.getIf<EncodableMap>(), expected);
        QCOMPARE(calls[1].method, std::string("udpProxyDataSwitch"));
        QCOMPARE(*calls[1].arguments.getIf<EncodableMap>(), (EncodableMap{{"switch", true}}));
    }

    void wrongOrMissingRepliesAreErrors()
    {
        replies["checkSocks5"] = true;      // text agreed
        replies["saveWinIcon"] = "0";       // integer agreed
        PxProcessPlugin plugin;
        // A reply of the wrong type has to end as a failed result, just like a method the handler
        // does not know.
        QVERIFY(!testing::waitFor(plugin.checkSocks5("h", 1, "u", "p"))->succeeded());
        QVERIFY(!testing::waitFor(plugin.saveWinIcon("a", "b"))->succeeded());
        QVERIFY(!testing::waitFor(plugin.getRealPath("x"))->succeeded()); // not implemented
        replies["getRealPath"] = "/usr/bin/firefox";
        QCOMPARE(testing::waitFor(plugin.getRealPath("x"))->value(), QString("/usr/bin/firefox"));
        QCOMPARE(*calls.last().arguments.getIf<EncodableMap>(), (EncodableMap{{"linkFilePath", "x"}}));
    }

    // An empty list counts as success. In "one refused" the second answer is false, and the third
    // name must still be asked: a refusal spoils the result but does not end the batch.
    void batchStop_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<bool>("result");
        QTest::newRow("none") << QStringList{} << QList<bool>{} << true;
        QTest::newRow("all stopped") << QStringList{"a", "b"} << QList<bool>{true, true} << true;
        QTest::newRow("one refused") << QStringList{"a", "b", "c"} << QList<bool>{true, false, true} << false;
    }

    void batchStop()
    {
        QFETCH(QStringList, names);
        QFETCH(QList<bool>, answers);
        QFETCH(bool, result);
        for (bool answer : answers)
            stopReplies.append(answer);
        PxProcessPlugin plugin;
        StdoutCapture capture(QDir::temp().filePath("px_process_stdout.txt"));
        const auto stopped = testing::waitFor(plugin.batchStopProxy(names));
        // The capture ends before the first check, so that Qt Test's own failure text cannot mix
        // with the plugin's output.
        const QString printed = capture.finish();
        QVERIFY(stopped && stopped->succeeded());
        QCOMPARE(stopped->value(), result);
        // Checked before the loop, which indexes `calls` by the position of each name.
        QCOMPARE(calls.size(), names.size());
        QStringList lines;
        for (qsizetype i = 0; i < names.size(); ++i) {
            QCOMPARE(*calls[i].arguments.getIf<EncodableMap>(), (EncodableMap{{"mode", 1}, {"p", names[i].toStdString()}}));
            // The name itself is printed after "pid:", so refusing "b" gives "pid: b, taskResult:
            // false".
            lines << QStringLiteral("pid: %1, taskResult: %2").arg(names[i], answers[i] ? "true" : "false");
        }
        // Each line ends in a newline, the last included. An empty batch prints nothing at all,
        // where join plus newline would wrongly expect one blank line.
        QCOMPARE(printed, lines.isEmpty() ? QString() : lines.join('\n') + '\n');
    }
};

// No widgets are used here, so a core application is enough to run the event loop for the waits.
QTEST_GUILESS_MAIN(TestPxProcessPlugin)
#include "tst_px_process_plugin.moc"
