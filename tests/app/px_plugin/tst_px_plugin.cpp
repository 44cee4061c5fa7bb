/*
 * Checks PxPlugin against a fake plug-in channel and a real folder on disk: the config text it
 * builds, the file it writes before a start, and how channel replies turn into results. Before
 * each test, init() registers a new PluginHost and support directory in the ServiceRegistry and
 * hooks FakeTunnel to the host's channel. A start then runs from the start() helper through
 * PxPlugin to the file and on to FakeTunnel, whose recorded calls and preset answers the tests
 * use. PxPlugin objects are made inside the tests, after that set-up.
 */
#include "../../support/Fakes.h"
#include "../../support/TaskWait.h"
#include "GlobalBinding.h"
#include "PluginHost.h"
#include "binding/ServiceRegistry.h"
#include "px_plugin/PxPlugin.h"
#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace netvane::host;

namespace
{
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

PxPlugin::TunnelConfig example()
{
    // The values are positional: host, port, username, password, DNS servers, IP ranges to bypass,
    // domain keywords to bypass, UDP over TCP. The empty braces are the IP ranges, so this example
    // yields no IP-CIDR line.
    return {QStringLiteral("203.0.113.7"),
            31212,
            QStringLiteral("user-zone-custom-region-us"),
            QStringLiteral("s3cret!"),
            {QStringLiteral("223.5.5.5"), QStringLiteral("223.6.6.6")},
            {},
            {QStringLiteral("api.example.net"), QStringLiteral("test-api.example.net"), QStringLiteral("www.example.net")},
            true};
}

Outcome<std::optional<QString>> start(PxPlugin& plugin, const PxPlugin::TunnelConfig& c)
{
    auto result = testing::waitFor(plugin.startProxy(c.host, c.port, c.username, c.password, c.dnsServers,
                                                     c.ipCidrBypass, c.domainKeywordBypass, c.udpOverTcp));
    return result ? *result : Outcome<std::optional<QString>>::failure(QStringLiteral("timed out"));
}
} // namespace

// A stand-in for the tunnel plug-in: records each call and answers what the test set.
struct FakeTunnel
{
    std::vector<MethodCall> calls;
    std::map<std::string, MethodReply> answers;

    void install(NvRegistrar* registrar)
    {
        // The handler captures this object and stays registered with the host after the temporary
        // channel is gone, so the fake has to stay in place while the host can be called.
        MethodChannel(registrar, PxPlugin::channelName)
            .setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                calls.push_back(call);
                const auto found = answers.find(call.method);
                // A call without a preset answer is still recorded, but answered as not
                // implemented; loadLibrary is in that state until a test sets it.
                if (found == answers.end())
                    return result->notImplemented();
                const MethodReply& answer = found->second;
                if (answer.kind == MethodReply::Kind::error)
                    result->error(answer.errorCode, answer.errorMessage);
                else
                    result->success(answer.value);
            });
    }
};

class TestPxPlugin : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    // Owned by the ServiceRegistry; valid until the registry is next reset.
    PluginHost* host = nullptr;
    FakeTunnel tunnel;

    QString configPath() const { return QDir(folder.path()).filePath(QStringLiteral("support/config.conf")); }

private slots:
    void init()
    {
        auto& registry = ServiceRegistry::instance();
        registry.reset();
        GlobalBinding::facilities();
        // This removes the temporary folder itself, so no config file is left from the last test
        // and the first start has to work with the support directory absent.
        QDir(folder.path()).removeRecursively();
        auto owned = std::make_unique<PluginHost>();
        host = owned.get();
        registry.putInstance(std::move(owned));
        registry.putInstance<AppSupportDirectory>(
            std::make_unique<FolderAppSupportDirectory>(QDir(folder.path()).filePath(QStringLiteral("support"))));
        // Assigning a fresh value drops the last test's calls and answers; install() then hooks
        // the same object to the new host.
        tunnel = {};
        tunnel.answers["startProxy"] = MethodReply::success("OK");
        tunnel.answers["stopProxy"] = MethodReply::success(true);
        tunnel.install(host->programRegistrar());
    }

    void fileMatchesTheExampleByteForByte()
    {
        PxPlugin plugin;
        const auto result = start(plugin, example());
        QVERIFY2(result.succeeded(), qPrintable(result.error()));
        QCOMPARE(result.value(), std::optional<QString>(QStringLiteral("OK")));

        const QByteArray written = readFile(configPath());
        QCOMPARE(written, readFile(testing::sourcePath("tests/app/px_plugin/golden_config.conf")));
        // Ten lines up to the proxy line, then [Rule], three keyword rules and FINAL make 15, each
        // ended by a line feed, the last one too.
        QCOMPARE(written.count('\n'), 15);
        QVERIFY(!written.contains('\r'));
        // The mask leaves out Qt's bits for the current user (0x0700) and keeps owner, group and
        // others: the file holds the password, so only its owner may read and write it.
        QCOMPARE(QFile::permissions(configPath()) & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        QCOMPARE(tunnel.calls.size(), size_t{1});
        QCOMPARE(tunnel.calls[0].method, std::string("startProxy"));
        QVERIFY(tunnel.calls[0].arguments == EncodableValue(EncodableMap{{"configPath", configPath().toStdString()}}));
    }

    void linesForEachKindOfEntry()
    {
        PxPlugin::TunnelConfig config = example();
        config.dnsServers = {};
        // Entries are trimmed but not dropped: a blank one still makes a rule with an empty
        // middle, IP-CIDR,,Direct.
        config.ipCidrBypass = {QStringLiteral("  10.0.0.0/8 "), QStringLiteral(" \t ")};
        config.domainKeywordBypass = {QStringLiteral("\tapi.example.net  "), QStringLiteral(" ")};
        config.udpOverTcp = false;
        const auto text = PxPlugin::buildConfig(config);
        QVERIFY(text.succeeded());
        const QList<QByteArray> lines = text.value().split('\n');
        QCOMPARE(lines.at(5), QByteArray("dns-server="));
        QVERIFY(lines.at(9).endsWith(",udp-over-tcp = false"));
        QCOMPARE(lines.at(10), QByteArray("[Rule]"));
        QCOMPARE(lines.mid(11, 5),
                 QList<QByteArray>({"IP-CIDR,10.0.0.0/8,Direct", "IP-CIDR,,Direct", "DOMAIN-KEYWORD,api.example.net,Direct",
                                    "DOMAIN-KEYWORD,,Direct", "FINAL, Socks"}));
        QCOMPARE(lines.last(), QByteArray());
    }

    void valuesThatBreakTheFileAreRefused_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::newRow("host with comma") << "host" << "1.2.3.4,5";
        QTest::newRow("user with line feed") << "username" << "user\nFINAL, Direct";
        QTest::newRow("password with comma") << "password" << "pa,ss";
        QTest::newRow("password with carriage return") << "password" << "pa\rss";
        QTest::newRow("dns with line feed") << "dns" << "1.1.1.1\n[Rule]";
        // Trimming would strip this trailing carriage return, yet the value has to be refused, so
        // the check must look at the value as given.
        QTest::newRow("ip range with carriage return") << "ip" << "10.0.0.0/8\r";
        QTest::newRow("keyword with line feed") << "keyword" << "a\nb";
    }

    void valuesThatBreakTheFileAreRefused()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        PxPlugin plugin;
        // A good start first puts a known file in place; the refused one must then leave its bytes
        // as they are and make no channel call.
        QVERIFY(start(plugin, example()).succeeded());
        const QByteArray before = readFile(configPath());
        tunnel.calls.clear();

        PxPlugin::TunnelConfig config = example();
        if (field == "host")
            config.host = value;
        else if (field == "username")
            config.username = value;
        else if (field == "password")
            config.password = value;
        else if (field == "dns")
            config.dnsServers << value;
        else if (field == "ip")
            config.ipCidrBypass << value;
        else
            config.domainKeywordBypass << value;

        QVERIFY(!start(plugin, config).succeeded());
        QCOMPARE(readFile(configPath()), before);
        QVERIFY(tunnel.calls.empty());
    }

    void secondStartOverwritesAndStopLeavesTheFile()
    {
        PxPlugin plugin;
        QVERIFY(start(plugin, example()).succeeded());
        PxPlugin::TunnelConfig second = example();
        second.port = 40000;
        second.udpOverTcp = false;
        QVERIFY(start(plugin, second).succeeded());
        const QByteArray text = readFile(configPath());
        // Equal to the second config alone: the file is replaced, not appended to.
        QCOMPARE(text, PxPlugin::buildConfig(second).value());

        const auto stopped = testing::waitFor(plugin.stopProxy());
        QVERIFY(stopped && stopped->succeeded());
        QCOMPARE(tunnel.calls.back().method, std::string("stopProxy"));
        QCOMPARE(readFile(configPath()), text);
    }

    void startRepliesAsTheyCame_data()
    {
        QTest::addColumn<bool>("isError");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<bool>("hasText");
        QTest::newRow("OK") << false << "OK" << true << true;
        // This reply is also a success at this level: the text is handed on as it came, and the
        // caller judges it.
        QTest::newRow("UNAUTHORIZED") << false << "UNAUTHORIZED" << true << true;
        QTest::newRow("absent") << false << QString() << true << false;
        QTest::newRow("error reply") << true << "E" << false << false;
    }

    void startRepliesAsTheyCame()
    {
        QFETCH(bool, isError);
        QFETCH(QString, reply);
        QFETCH(bool, succeeds);
        QFETCH(bool, hasText);
        // isNull() tells the absent reply from text: QString() becomes an empty channel value,
        // which must come out as a result without text.
        tunnel.answers["startProxy"] = isError ? MethodReply::failure(reply.toStdString(), "core failed")
                                       : reply.isNull() ? MethodReply::success({})
                                                        : MethodReply::success(reply.toStdString());
        PxPlugin plugin;
        const auto result = start(plugin, example());
        QCOMPARE(result.succeeded(), succeeds);
        if (succeeds) {
            QCOMPARE(result.value().has_value(), hasText);
            if (hasText)
                QCOMPARE(*result.value(), reply);
        }
    }

    void startWithoutPluginFailsAfterWritingTheFile()
    {
        // An empty handler takes the fake off the channel. The file is written before the call
        // goes out, so it exists although the start fails.
        MethodChannel(host->programRegistrar(), PxPlugin::channelName).setMethodCallHandler({});
        PxPlugin plugin;
        const auto result = start(plugin, example());
        QVERIFY(!result.succeeded());
        QVERIFY(result.error().contains(QLatin1String("no-handler")));
        QVERIFY(QFile::exists(configPath()));
        const auto stopped = testing::waitFor(plugin.stopProxy());
        QVERIFY(stopped && !stopped->succeeded());
    }

    void loadLibraryIsTrueOnlyForTrue_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << 0 << true;
        QTest::newRow("false") << 1 << false;
        QTest::newRow("absent") << 2 << false;
        QTest::newRow("text") << 3 << false;
        QTest::newRow("error") << 4 << false;
        QTest::newRow("no handler") << 5 << false;
    }

    void loadLibraryIsTrueOnlyForTrue()
    {
        QFETCH(int, answer);
        QFETCH(bool, expected);
        const std::vector<MethodReply> answers{MethodReply::success(true), MethodReply::success(false),
                                               MethodReply::success({}), MethodReply::success("true"),
                                               MethodReply::failure("E", "")};
        // Answers 0 to 4 index the list above; 5 stands for a channel without a handler.
        if (answer < 5)
            tunnel.answers["loadLibrary"] = answers[static_cast<size_t>(answer)];
        else
            MethodChannel(host->programRegistrar(), PxPlugin::channelName).setMethodCallHandler({});
        PxPlugin plugin;
        // A wait that runs out gives an empty optional, which differs from false, so a hanging
        // call also fails the rows that expect false.
        QCOMPARE(testing::waitFor(plugin.loadLibrary()), std::optional<bool>(expected));
    }

    void filePathUsesThePlatformSeparator()
    {
        auto& registry = ServiceRegistry::instance();
        // The reset destroys the host that init() made, so the member pointer must not be used in
        // the rest of this test.
        registry.reset();
        registry.putInstance(std::make_unique<PluginHost>());
        registry.putInstance<AppSupportDirectory>(
            std::make_unique<FolderAppSupportDirectory>(QDir(folder.path()).filePath("win"), QStringLiteral("\\")));
        QCOMPARE(PxPlugin().createFile(), QDir(folder.path()).filePath("win") + QStringLiteral("\\config.conf"));
    }
};

QTEST_GUILESS_MAIN(TestPxPlugin)
#include "tst_px_plugin.moc"
