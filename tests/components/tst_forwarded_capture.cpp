// What the machine routes for others goes through the line too: a guest namespace behind the client
// (as a container or a virtual machine behind its host, masqueraded by it) reaches the web host by
// address and by name, over TCP and UDP, through the upstream (the sandbox's gateway) while the client
// captures the whole machine; nothing it sends leaves the client directly, also when the line fails
// or the engine is killed, and a stop leaves the client's network as it was.
#include "CoreDriver.h"
#include "SandboxProcess.h"
#include "TestPaths.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>

class TestForwardedCapture : public QObject
{
    Q_OBJECT

    testing::NetnsLab lab;
    testing::CoreDriver core{lab, testing::binDir()};
    std::unique_ptr<testing::SandboxProcess> sandbox;
    QString config;

    int startCore(bool asNobody = false) { return core.start({config}, asNobody, true, false); }

    bool coreRunning() { return core.ask("running") == "running 1"; }

    // The guest's datagram to address:port (UDP or UDP6 by the address), the answer or empty after 3
    // seconds. The shell's socket is connected: an answer from any other address and port is not taken.
    QString exchangeFromGuest(const QString& address, int port, const QString& payload)
    {
        const QString exchange = "exec 3<>\"/dev/udp/$0/$1\" && printf '%s' \"$2\" >&3 && timeout 3 head -n1 <&3";
        return lab.inNs(lab.guest, {"bash", "-c", exchange, address, QString::number(port), payload}).trimmed();
    }

    // The address in the A answer that the guest gets for name over DNS over TCP from the router's
    // server ("a.b.c.d"), or empty.
    QString resolveOverTcpFromGuest()
    {
        // "tcp.test", type A, class IN, with its two-byte length.
        const QString query = "\\000\\032\\022\\064\\001\\000\\000\\001\\000\\000\\000\\000\\000\\000"
                              "\\003tcp\\004test\\000\\000\\001\\000\\001";
        const QString bytes =
            lab.inNs(lab.guest,
                     {"sh", "-c", "printf '" + query + "' | socat -t3 -T3 - TCP:192.0.2.1:53 | od -An -tu1 -v"})
                .simplified();
        const QStringList numbers = bytes.split(' ', Qt::SkipEmptyParts);
        return numbers.size() < 4 ? QString() : numbers.mid(numbers.size() - 4).join('.');
    }

    qint64 sentDirect() { return lab.counted("web") + lab.counted("udp") + lab.counted("web6") + lab.counted("udp6"); }

private slots:
    void initTestCase()
    {
        QString why = lab.setUp();
        if (lab.unavailable)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        why = lab.setUpGuest();
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // A datagram's destination answers with the address it sees.
        const QString responder = lab.udpPeerScript();
        lab.startIn(lab.web, {"socat", "UDP-LISTEN:7000,fork,reuseaddr", "EXEC:" + responder});
        lab.startIn(lab.web, {"socat", "UDP6-LISTEN:7000,ipv6only=1,fork,reuseaddr", "EXEC:" + responder});
        sandbox = std::make_unique<testing::SandboxProcess>(testing::sandboxProgram(),
                                                            QStringList{"ip", "netns", "exec", lab.router},
                                                            QStringList{"--listen", "192.0.2.1"});
        QVERIFY(sandbox->start());
        config = lab.files.filePath("forwarded.conf");
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("[General]\nloglevel = warning\nalways-fake-ip = *\ndns-server=192.0.2.1\n"
                                  "tun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\n"
                                  "Socks = socks,192.0.2.1,%1,username = customer-demo01,password = Demo01pass,"
                                  "udp-over-tcp = true\n[Rule]\nIP-CIDR,203.0.113.3/32,Direct\nFINAL, Socks\n")
                       .arg(sandbox->gatewayPort)
                       .toUtf8());
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
    }

    void cleanup() { core.end(); }

    // By address and by name, TCP, UDP and DNS, IPv4 and IPv6: the web host sees the upstream; a bypass
    // goes from the client itself. Under a strict reverse-path filter, as some distributions set.
    void forwardedTrafficGoesThroughTheLine()
    {
        const QStringList sysctl{"ip", "netns", "exec", lab.client, "sysctl", "-qw"};
        QVERIFY(lab.run(sysctl + QStringList{"net.ipv4.conf.all.rp_filter=1"}));
        const auto loose = qScopeGuard([&] { lab.run(sysctl + QStringList{"net.ipv4.conf.all.rp_filter=0"}); });
        const QString before = lab.networkState();
        QCOMPARE(lab.fetchFrom(lab.guest, "203.0.113.2"), QString("peer 192.0.2.2")); // masqueraded, direct
        QCOMPARE(startCore(), 0);
        const qint64 directBefore = sentDirect();

        const QString router4 = "peer 203.0.113.1";
        const QString router6 = "peer [2001:0db8:0001:0000:0000:0000:0000:0001]";
        QCOMPARE(lab.fetchFrom(lab.guest, "203.0.113.2"), router4);
        QCOMPARE(lab.fetchFrom(lab.guest, "forwarded.test"), router4);
        QCOMPARE(lab.fetchFrom(lab.guest, "[2001:db8:1::2]", {"-6"}), router6);
        QCOMPARE(exchangeFromGuest("203.0.113.2", 7000, "hello"), router4);
        QCOMPARE(exchangeFromGuest("2001:db8:1::2", 7000, "hello"), router6);
        const QString fake = lab.inNs(lab.guest, {"getent", "ahostsv4", "datagram.test"}).section(' ', 0, 0).trimmed();
        QVERIFY2(fake.startsWith("198.1"), qPrintable(fake));
        QCOMPARE(exchangeFromGuest(fake, 7000, "by name"), router4);
        QVERIFY2(resolveOverTcpFromGuest().startsWith("198.1"), qPrintable(resolveOverTcpFromGuest()));
        // The names never reached the machine's DNS server (the client's masquerade sends as 192.0.2.2).
        const QString queries = lab.dnsQueriesFromClient();
        for (const char* name : {"forwarded.test", "datagram.test", "tcp.test"})
            QVERIFY2(!queries.contains(name), qPrintable(queries));
        QCOMPARE(sentDirect(), directBefore);
        QCOMPARE(lab.fetchFrom(lab.guest, "203.0.113.3"), QString("peer 192.0.2.2")); // IP-CIDR bypass
        QCOMPARE(lab.counted("outside"), 0);
        QCOMPARE(lab.counted("outside6"), 0);

        QCOMPARE(core.ask("stop"), QString("stopped 1"));
        QCOMPARE(lab.networkState(), before);
        QCOMPARE(lab.fetchFrom(lab.guest, "203.0.113.2"), QString("peer 192.0.2.2"));
        QCOMPARE(exchangeFromGuest("203.0.113.2", 7000, "direct"), QString("peer 192.0.2.2"));
    }

    // The forwarded listener listens on every address of the client: a host that connects to it
    // directly, not redirected, gets a reset.
    void theForwardedListenerAnswersOnlyWhatWasRedirected()
    {
        QCOMPARE(startCore(), 0);
        const QString listening = lab.inNs(lab.client, {"ss", "-ltnH", "src", "0.0.0.0"}).simplified();
        const QString port = listening.section(' ', 3, 3).section(':', -1);
        QVERIFY2(port.toInt() > 0, qPrintable(listening));
        QProcess direct;
        direct.start("ip", {"netns", "exec", lab.guest, "socat", "-d", "-u", "TCP:198.51.100.1:" + port, "-"});
        QVERIFY(direct.waitForFinished(10000));
        const QString error = QString::fromUtf8(direct.readAllStandardError());
        QVERIFY2(error.contains("Connection refused"), qPrintable(error));
    }

    // Once the line counts as failed, nothing the guest sends leaves: not TCP, not UDP.
    void aFailedLineLetsNothingForwardedOut()
    {
        QCOMPARE(startCore(), 0);
        QCOMPARE(lab.fetchFrom(lab.guest, "203.0.113.2"), QString("peer 203.0.113.1"));
        const QStringList routerNft{"ip", "netns", "exec", lab.router, "nft"};
        QVERIFY(lab.run(routerNft + QStringList{"-f", "-"},
                        QStringLiteral("table ip labfault {\n chain in {\n type filter hook input priority 0;\n"
                                       " tcp dport %1 drop\n }\n}\n")
                            .arg(sandbox->gatewayPort)
                            .toUtf8()));
        const auto removeFault = qScopeGuard([&] {
            lab.run(routerNft + QStringList{"delete", "table", "ip", "labfault"});
        });
        QTRY_VERIFY_WITH_TIMEOUT(!coreRunning(), 5000);
        const qint64 directBefore = sentDirect();
        QCOMPARE(lab.fetchFrom(lab.guest, "203.0.113.2"), QString());
        QCOMPARE(lab.fetchFrom(lab.guest, "[2001:db8:1::2]", {"-6"}), QString());
        QCOMPARE(exchangeFromGuest("203.0.113.2", 7000, "after"), QString());
        QCOMPARE(exchangeFromGuest("2001:db8:1::2", 7000, "after"), QString());
        QCOMPARE(sentDirect(), directBefore);
        QCOMPARE(lab.counted("outside"), 0);
    }

    // Killed, the engine takes its capture with it (as for the machine's own traffic), but a forwarded
    // connection that it carried is not continued directly: the redirect outlives it in connection
    // tracking, so the guest's next bytes meet a closed port.
    void aKilledEngineLeavesNothingAndContinuesNothingDirect_data()
    {
        QTest::addColumn<bool>("helper");
        QTest::newRow("kill -9 of the program") << false;
        QTest::newRow("kill -9 of pxcore-engine") << true;
    }

    void aKilledEngineLeavesNothingAndContinuesNothingDirect()
    {
        QFETCH(bool, helper);
        const QString before = lab.networkState();
        QCOMPARE(startCore(helper), 0);
        QProcess* held = lab.startIn(lab.guest, {"socat", "-", "TCP:203.0.113.2:80"});
        QTRY_VERIFY_WITH_TIMEOUT(
            lab.inNs(lab.web, {"ss", "-tnH", "state", "established", "( sport = :80 )"}).contains("203.0.113.1"), 5000);
        const qint64 web = lab.counted("web");
        const pid_t victim = helper ? core.helperPid() : static_cast<pid_t>(core.process->processId());
        QVERIFY(victim > 0);
        QVERIFY(lab.run({"kill", "-9", QString::number(victim)}));
        if (helper)
            QCOMPARE(core.readLine(1000), QString("ended"));
        else
            core.process->waitForFinished(5000);
        if (held->state() != QProcess::NotRunning) {
            held->write("late\n");
            held->waitForFinished(3000);
        }
        QCOMPARE(held->state(), QProcess::NotRunning);
        QVERIFY2(!held->readAllStandardOutput().contains("peer"), "the connection went on after the engine ended");
        QCOMPARE(lab.counted("web"), web);
        QTRY_COMPARE_WITH_TIMEOUT(lab.networkState(), before, 3000);
        QCOMPARE(lab.fetchFrom(lab.guest, "203.0.113.2"), QString("peer 192.0.2.2"));
    }
};

QTEST_GUILESS_MAIN(TestForwardedCapture)
#include "tst_forwarded_capture.moc"
