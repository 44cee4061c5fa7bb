/*
 * Feeds configuration texts and files to the parser and checks either the values read or the error
 * given. parseConfig() takes text and loadConfig() a path; both return a ParsedConfig that holds a
 * config on success and a message otherwise. Many cases take one valid text and change a single
 * part of it with replaced(), so that a wrong result points at that part. The tests share only
 * constants, so they can run in any order, and only the loadConfig() tests touch the file system.
 */
#include "Config.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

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

// Error messages are searched for this value, so it must not be something a message could contain
// by chance.
const std::string secret = "Pa55-w0rd";

// The line as the program writes it.
std::string socksLine(const std::string& username, const std::string& password)
{
    // Both values go in exactly as given, blanks included. The field after the password keeps its
    // trailing blanks away from the end of the line.
    return "Socks = socks,203.0.113.7,31212,username = " + username + ",password = " + password +
           ",udp-over-tcp = true";
}

// Changes the first occurrence only, in a copy. The searched text must be present: otherwise
// find() returns npos and replace() throws, so a row that no longer fits the base text cannot pass
// unnoticed.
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
        // Refers into parsed, which therefore has to stay alive for the rest of the test.
        const Config& config = *parsed.config;
        const Outbound& upstream = config.upstream();
        QCOMPARE(upstream.host, std::string("203.0.113.7"));
        // QCOMPARE wants the same type on both sides, hence the braces; the size_t below is there
        // for the same reason.
        QCOMPARE(upstream.port, uint16_t{31212});
        QCOMPARE(upstream.username, std::string("user-zone-a"));
        QCOMPARE(upstream.password, std::string("s3cret!"));
        QVERIFY(upstream.udpOverTcp);
        QVERIFY(config.outbounds.at("Direct").kind == Outbound::Kind::direct);
        QCOMPARE(config.dnsServers, (std::vector<std::string>{"223.5.5.5", "223.6.6.6"}));
        QCOMPARE(config.tun, std::string("netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400"));
        QCOMPARE(config.alwaysFakeIp, std::string("*"));
        QCOMPARE(config.env.at("DATAGRAM_BUFFER_SIZE"), std::string("4"));
        // Two IP ranges, one keyword and FINAL, which counts as a rule too.
        QCOMPARE(config.rules.size(), size_t{4});
    }

    void blanksAroundEqualsAndUnknownPartsDoNotMatter()
    {
        // The unknown section and the unknown key are skipped without an error, and no [Rule]
        // section is needed. Blanks around host and port are dropped, unlike those in credentials,
        // which credentialsAreTakenAsWritten() covers.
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
        // The keyword matches anywhere in the name, not only at its end.
        QTest::newRow("keyword inside a longer name") << "eu.api.example.net.cdn" << "Direct";
        QTest::newRow("IPv4 in range") << "10.1.2.3" << "Direct";
        QTest::newRow("IPv4 outside") << "11.0.0.1" << "Socks";
        // fd00::/8 fixes only the first eight bits. fd12::1 starts with the same fd, while
        // 2001:db8::1 starts with 20 and falls through to FINAL.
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
        // Renaming the entry also leaves FINAL pointing at an outbound that does not exist.
        QTest::newRow("no Socks line") << QString::fromStdString(replaced(base, "Socks = socks,", "Other = socks,"));
        // An entry named Socks is not enough: it has to be a proxy, since upstream() takes its
        // host and port from it.
        QTest::newRow("Socks is direct") << QString::fromStdString(replaced(base, "Socks = socks,203.0.113.7,31212,", "Socks = direct,"));
        QTest::newRow("port zero") << QString::fromStdString(replaced(base, ",31212,", ",0,"));
        // One more than 16 bits can hold; cut down to uint16_t it would become 0.
        QTest::newRow("port too large") << QString::fromStdString(replaced(base, ",31212,", ",65536,"));
        QTest::newRow("port not a number") << QString::fromStdString(replaced(base, ",31212,", ",http,"));
        QTest::newRow("no port") << "[Proxy]\nSocks = socks,1.2.3.4\n";
        QTest::newRow("unknown outbound type") << QString::fromStdString(replaced(base, "Direct = direct", "Direct = vmess"));
        QTest::newRow("rule to unknown outbound") << QString::fromStdString(replaced(base, "FINAL, Socks", "FINAL, Proxy"));
        // An IPv4 address has 32 bits, so a prefix of 33 is out of range.
        QTest::newRow("bad IP range") << QString::fromStdString(replaced(base, "10.0.0.0/8", "10.0.0.0/33"));
        QTest::newRow("not an address") << QString::fromStdString(replaced(base, "10.0.0.0/8", "ten/8"));
        // This also removes FINAL, but blanksAroundEqualsAndUnknownPartsDoNotMatter() parses a
        // text without it, so the unknown rule kind is what must fail.
        QTest::newRow("unknown rule") << QString::fromStdString(replaced(base, "FINAL, Socks", "GEOIP,CN,Direct"));
    }

    void malformedFilesAreConfigurationErrors()
    {
        QFETCH(QString, text);
        const auto parsed = parseConfig(text.toStdString());
        QVERIFY(!parsed.config);
        // A failure has to come with a message, not just without a config.
        QVERIFY(!parsed.error.empty());
    }

    void credentialsAreTakenAsWritten_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::newRow("leading blank") << QString::fromStdString(socksLine("u", " p")) << "u" << " p";
        QTest::newRow("trailing blank") << QString::fromStdString(socksLine("u", "p ")) << "u" << "p ";
        // The tabs and blanks belong to the values: only the single blank that socksLine() puts
        // after the equals sign is dropped.
        QTest::newRow("blanks and tabs around") << QString::fromStdString(socksLine(" \tu ", "\t p \t")) << " \tu "
                                                << "\t p \t";
        QTest::newRow("only blanks") << QString::fromStdString(socksLine("u", "   ")) << "u" << "   ";
        // The field is split at its first equals sign, so "username = a=b" gives "a=b".
        QTest::newRow("equals signs inside") << QString::fromStdString(socksLine("a=b", "=p=")) << "a=b" << "=p=";
        // Two blanks follow the equals sign here: the first is part of the syntax, the second part
        // of the password. The blank at the end of the line is kept as well.
        QTest::newRow("last on the line") << "Socks = socks,h,1,username = u,password =  p " << "u" << " p ";
        // The CR comes after the last field and counts as part of the line ending, so it must
        // neither spoil that field nor reach the credentials.
        QTest::newRow("line ends with CR LF") << QString::fromStdString(socksLine("u", "p ") + "\r") << "u" << "p ";
        QTest::newRow("no blanks around equals") << "Socks=socks,h,1,username=u,password=p" << "u" << "p";
    }

    void credentialsAreTakenAsWritten()
    {
        QFETCH(QString, line);
        QFETCH(QString, username);
        QFETCH(QString, password);
        const auto parsed = parseConfig("[Proxy]\n" + line.toStdString() + "\n[Rule]\nFINAL, Socks\n");
        QVERIFY2(parsed.config, parsed.error.c_str());
        QCOMPARE(parsed.config->upstream().username, username.toStdString());
        QCOMPARE(parsed.config->upstream().password, password.toStdString());
    }

    // The error says where and what, and never repeats the password.
    void rejectedProxyLinesNeverQuoteTheSecret_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("field");
        QTest::newRow("bad port") << QString::fromStdString(replaced(socksLine("u", secret), ",31212,", ",http,"))
                                  << "port";
        QTest::newRow("port zero") << QString::fromStdString(replaced(socksLine("u", secret), ",31212,", ",0,"))
                                   << "port";
        QTest::newRow("no host") << QString::fromStdString(replaced(socksLine("u", secret), "203.0.113.7", ""))
                                 << "host";
        // The search is case-sensitive, so it skips the name "Socks" and hits the type after the
        // equals sign.
        QTest::newRow("unknown type") << QString::fromStdString(replaced(socksLine("u", secret), "socks,", "vmess,"))
                                      << "type";
        // SOCKS5 sends the length of a user name or password in one byte, so 255 is the longest
        // that fits and 256 is one too many.
        QTest::newRow("user name too long") << QString::fromStdString(socksLine(std::string(256, 'u'), secret))
                                            << "user name";
        // The nine characters of the secret and 250 more make 259. The secret stays at the front,
        // so a message that quotes even the start of the password is caught.
        QTest::newRow("password too long") << QString::fromStdString(socksLine("u", secret + std::string(250, 'x')))
                                           << "password";
        // Without an equals sign the parser cannot tell which part is the password, so the message
        // must not quote any of the line.
        QTest::newRow("no equals sign") << QString::fromStdString("Socks socks,h,1,password " + secret) << "line";
    }

    void rejectedProxyLinesNeverQuoteTheSecret()
    {
        QFETCH(QString, line);
        QFETCH(QString, field);
        const auto parsed = parseConfig("[General]\nloglevel = error\n[Proxy]\n" + line.toStdString() + "\n");
        QVERIFY(!parsed.config);
        const QString error = QString::fromStdString(parsed.error);
        QVERIFY2(!error.contains(QString::fromStdString(secret)), qPrintable(error));
        QVERIFY2(error.startsWith("line 4: "), qPrintable(error));
        QVERIFY2(error.contains(field), qPrintable(error));
    }

    // Only a regular file is read, and never past the size cap: a FIFO must not block the start, a
    // device must not be read without end.
    void onlyRegularFilesAreRead_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::newRow("FIFO") << "fifo" << "not a regular file";
        QTest::newRow("endless device") << "/dev/zero" << "not a regular file";
        QTest::newRow("folder") << "." << "not a regular file";
        // The limit itself is allowed: 1,048,576 bytes load and 1,048,577 do not. An empty error
        // column means that the load must succeed.
        QTest::newRow("one byte over 1 MiB") << "large.conf" << "larger than 1 MiB";
        QTest::newRow("exactly 1 MiB") << "full.conf" << "";
    }

    void onlyRegularFilesAreRead()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        QTemporaryDir folder;
        const std::string fifo = QDir(folder.path()).filePath("fifo").toStdString();
        // Nobody opens the FIFO for writing, so a plain blocking open for reading would wait
        // forever.
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        for (const auto& [name, size] : {std::pair{"large.conf", (1 << 20) + 1}, std::pair{"full.conf", 1 << 20}}) {
            std::FILE* file = std::fopen(QDir(folder.path()).filePath(name).toUtf8().constData(), "wb");
            QVERIFY(file);
            // Padded with empty lines, so the text stays valid and only its size can decide the
            // outcome.
            const std::string text = written + std::string(size - std::string(written).size(), '\n');
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
        // An absolute path such as /dev/zero comes back from filePath() unchanged; the others land
        // in the temporary folder.
        const std::string target = QDir(folder.path()).filePath(path).toStdString();

        // On its own thread, so that a load that blocks or never ends fails the test instead of hanging it.
        auto outcome = std::make_shared<std::promise<ParsedConfig>>();
        auto result = outcome->get_future();
        // The thread is detached, because joining a stuck load would hang the test after all. It
        // holds its own copies of the promise pointer and the path, which stay valid if the test
        // returns first.
        std::thread([outcome, target] { outcome->set_value(loadConfig(target)); }).detach();
        const bool done = result.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        if (!done) {
            // Frees a load stuck in opening the FIFO; the endless device cannot be stopped.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // O_NONBLOCK makes the open fail at once when no reader is waiting on the FIFO, as in
            // the rows that load something else; there is then nothing to close.
            if (writer >= 0)
                ::close(writer);
            QFAIL("the load did not come back");
        }
        // get() moves the result out and can be called only once, so the checks below use this
        // copy.
        const ParsedConfig parsed = result.get();
        if (error.isEmpty()) {
            QVERIFY2(parsed.config, parsed.error.c_str());
            return;
        }
        QVERIFY(!parsed.config);
        QVERIFY2(QString::fromStdString(parsed.error).contains(error), parsed.error.c_str());
    }

    void missingFileIsAConfigurationError()
    {
        QVERIFY(!loadConfig("/nonexistent/config.conf").config);
        // An empty path must fail in the same way as a missing file.
        QVERIFY(!loadConfig("").config);
    }
};

// Creates no application object, which is enough as long as no test here needs an event loop.
QTEST_APPLESS_MAIN(TestPxcoreConfig)
#include "tst_pxcore_config.moc"
