#include "Config.h"

#include <QTest>

using namespace pxcore;

namespace
{
// What the program writes, with an IP range added.
const char* written = "[Env]\n"
                      "DATAGRAM_BUFFER_SIZE=4\n"
                      "[General]\n"
                      "loglevel = error\n"
                      "always-fake-ip = *\n"
                      "dns-server=223.5.5.5,223.6.6.6\n"
                      "tun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n"
                      "[Proxy]\n"
                      "Direct = direct\n"
                      "Socks = socks,203.0.113.7,31212,username = user-zone-a,password = s3cret!,udp-over-tcp = true\n"
                      "[Rule]\n"
                      "IP-CIDR,10.0.0.0/8,Direct\n"
                      "IP-CIDR,fd00::/8,Direct\n"
                      "DOMAIN-KEYWORD,Api.Example.net,Direct\n"
                      "FINAL, Socks\n";

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}
} // namespace

class TestPxcoreConfig : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatTheProgramWrites()
    {
        const auto parsed = parseConfig(written);
        QVERIFY2(parsed.config, parsed.error.c_str());
        const Config& config = *parsed.config;
        const Outbound& upstream = config.upstream();
        QCOMPARE(upstream.host, std::string("203.0.113.7"));
        QCOMPARE(upstream.port, uint16_t{31212});
        QCOMPARE(upstream.username, std::string("user-zone-a"));
        QCOMPARE(upstream.password, std::string("s3cret!"));
        QVERIFY(upstream.udpOverTcp);
        QVERIFY(config.outbounds.at("Direct").kind == Outbound::Kind::direct);
        QCOMPARE(config.dnsServers, (std::vector<std::string>{"223.5.5.5", "223.6.6.6"}));
        QCOMPARE(config.tun, std::string("netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400"));
        QCOMPARE(config.alwaysFakeIp, std::string("*"));
        QCOMPARE(config.env.at("DATAGRAM_BUFFER_SIZE"), std::string("4"));
        QCOMPARE(config.rules.size(), size_t{4});
    }

    void blanksAroundEqualsAndUnknownPartsDoNotMatter()
    {
        const auto parsed = parseConfig("[Extra]\nwhatever = 1\n[General]\nloglevel=debug\nnew-key = x\n"
                                        "[Proxy]\nSocks=socks, 127.0.0.1 , 1080 ,username=u,password=p,udp-over-tcp=false\n");
        QVERIFY2(parsed.config, parsed.error.c_str());
        QCOMPARE(parsed.config->upstream().host, std::string("127.0.0.1"));
        QCOMPARE(parsed.config->upstream().username, std::string("u"));
        QVERIFY(!parsed.config->upstream().udpOverTcp);
        QVERIFY(parsed.config->logLevel == LogLevel::debug);
    }

    void routesByTheFirstMatchingRule_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("outbound");
        QTest::newRow("keyword, other case") << "API.example.NET" << "Direct";
        QTest::newRow("keyword inside a longer name") << "eu.api.example.net.cdn" << "Direct";
        QTest::newRow("IPv4 in range") << "10.1.2.3" << "Direct";
        QTest::newRow("IPv4 outside") << "11.0.0.1" << "Socks";
        QTest::newRow("IPv6 in range") << "fd12::1" << "Direct";
        QTest::newRow("IPv6 outside") << "2001:db8::1" << "Socks";
        QTest::newRow("name that looks like nothing") << "example.org" << "Socks";
    }

    void routesByTheFirstMatchingRule()
    {
        QFETCH(QString, host);
        QFETCH(QString, outbound);
        const auto parsed = parseConfig(written);
        QCOMPARE(parsed.config->route(host.toStdString()), outbound.toStdString());
    }

    void malformedFilesAreConfigurationErrors_data()
    {
        QTest::addColumn<QString>("text");
        const std::string base = written;
        QTest::newRow("empty") << "";
        QTest::newRow("no Socks line") << QString::fromStdString(replaced(base, "Socks = socks,", "Other = socks,"));
        QTest::newRow("Socks is direct") << QString::fromStdString(replaced(base, "Socks = socks,203.0.113.7,31212,", "Socks = direct,"));
        QTest::newRow("port zero") << QString::fromStdString(replaced(base, ",31212,", ",0,"));
        QTest::newRow("port too large") << QString::fromStdString(replaced(base, ",31212,", ",65536,"));
        QTest::newRow("port not a number") << QString::fromStdString(replaced(base, ",31212,", ",http,"));
        QTest::newRow("no port") << "[Proxy]\nSocks = socks,1.2.3.4\n";
        QTest::newRow("unknown outbound type") << QString::fromStdString(replaced(base, "Direct = direct", "Direct = vmess"));
        QTest::newRow("rule to unknown outbound") << QString::fromStdString(replaced(base, "FINAL, Socks", "FINAL, Proxy"));
        QTest::newRow("bad IP range") << QString::fromStdString(replaced(base, "10.0.0.0/8", "10.0.0.0/33"));
        QTest::newRow("not an address") << QString::fromStdString(replaced(base, "10.0.0.0/8", "ten/8"));
        QTest::newRow("unknown rule") << QString::fromStdString(replaced(base, "FINAL, Socks", "GEOIP,CN,Direct"));
    }

    void malformedFilesAreConfigurationErrors()
    {
        QFETCH(QString, text);
        const auto parsed = parseConfig(text.toStdString());
        QVERIFY(!parsed.config);
        QVERIFY(!parsed.error.empty());
    }

    void missingFileIsAConfigurationError()
    {
        QVERIFY(!loadConfig("/nonexistent/config.conf").config);
        QVERIFY(!loadConfig("").config);
    }
};

QTEST_APPLESS_MAIN(TestPxcoreConfig)
#include "tst_pxcore_config.moc"
