// pxcore's capture in network namespaces of the test's own: ordinary programs in the client
// namespace, configured for nothing, reach the web host through the upstream by the file's rules;
// nothing leaks past the line, a lost upstream is noticed, and nothing stays behind.
#include "CoreDriver.h"
#include "TestPaths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

namespace
{

// Writes the configuration the program writes, with the lab's upstream, DNS server and bypass rules.
QString writeConfig(const QString& folder)
{
    const QString path = folder + "/config.conf";
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("[Env]\nDATAGRAM_BUFFER_SIZE=4\n[General]\nloglevel = error\nalways-fake-ip = *\n"
               "dns-server=192.0.2.1\ntun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\n"
               "Direct = direct\nSocks = socks,192.0.2.1,1080,username = u,password = p,udp-over-tcp = false\n"
               "[Rule]\nIP-CIDR,203.0.113.3/32,Direct\nDOMAIN-KEYWORD,direct.test,Direct\nFINAL, Socks\n");
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
    return path;
}

} // namespace

class TestCapture : public QObject
{
    Q_OBJECT

    testing::NetnsLab lab;
    QString config;
    testing::CoreDriver core{lab, testing::binDir()};
    QProcess* refusingUpstream = nullptr; // microsocks with other credentials, for the fault tests

    // pxcore_driver in the client namespace, as root (the core captures itself) or as a user of the
    // test's own (the core runs pxcore-engine, which holds CAP_NET_ADMIN as a file capability, or not).
    int startCore(bool asNobody, bool withCapability = true)
    {
        return core.start({config}, asNobody, withCapability, false);
    }

    bool coreRunning() { return core.ask("running") == "running 1"; }

    // A connection from the client to the web host, held open by socat until it writes a line (the
    // web host answers one line with the address it sees, then closes).
    QProcess* hold(const QString& host) { return lab.startIn(lab.client, {"socat", "-", "TCP:" + host + ":80"}); }

    // The last line a held connection's process printed once it ended.
    static QString lastLine(QProcess* process)
    {
        process->waitForFinished(5000);
        return QString::fromUtf8(process->readAllStandardOutput()).trimmed().section('\n', -1);
    }

    // Whether the web host holds this many connections on port 80 within a few seconds.
    bool webHolds(int count)
    {
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            const QString lines = lab.inNs(lab.web, {"ss", "-tnH", "state", "established", "( sport = :80 )"});
            if (lines.count('\n') >= count)
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    // The fake address the client's resolver gives for a name (through the capture), or empty.
    QString resolve(const QString& name)
    {
        return lab.inNs(lab.client, {"getent", "ahostsv4", name}).section(' ', 0, 0).trimmed();
    }

    // A DNS question for "a.test" from a fixed source port, as a resolver's long-lived socket asks
    // it: whether an answer came.
    bool askDnsFromFixedPort(const QString& server = "192.0.2.1")
    {
        const QString query = "\\022\\064\\001\\000\\000\\001\\000\\000\\000\\000\\000\\000"
                              "\\001a\\004test\\000\\000\\001\\000\\001";
        const QString command =
            "printf '" + query + "' | socat -T2 - UDP:" + server + ":53,sourceport=5300,reuseaddr | wc -c";
        return lab.inNs(lab.client, {"sh", "-c", command}).trimmed().toInt() > 0;
    }

private slots:
    void initTestCase()
    {
        const QString why = lab.setUp();
        if (lab.unavailable)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        config = writeConfig(lab.files.path());
        // A local service on ::1, which a capture must leave alone.
        lab.startIn(lab.client,
                    {"socat", "TCP6-LISTEN:8080,bind=[::1],ipv6only=1,fork,reuseaddr",
                     "EXEC:" + lab.files.filePath("peer.sh")});
    }

    void cleanup() { core.end(); }

    void ordinaryProgramsGoThroughTheLineByTheRules()
    {
        const QString before = lab.networkState();
        QCOMPARE(startCore(false), 0);

        QCOMPARE(lab.fetch("proxied.test"), QString("peer 203.0.113.1"));
        QCOMPARE(lab.fetch("203.0.113.2"), QString("peer 203.0.113.1"));
        QCOMPARE(lab.fetch("direct.test"), QString("peer 192.0.2.2"));   // DOMAIN-KEYWORD bypass
        QCOMPARE(lab.fetch("203.0.113.3"), QString("peer 192.0.2.2"));   // IP-CIDR bypass
        // The name went to the upstream as a name: the machine's DNS server never heard of it.
        const QString queries = lab.dnsQueriesFromClient();
        QVERIFY2(!queries.contains("proxied.test"), qPrintable(queries));
        QVERIFY2(queries.contains("direct.test"), qPrintable(queries)); // the core's own look-up for a bypass
        // IPv6 goes through the upstream by its literal address; loopback stays local.
        QCOMPARE(lab.fetch("[2001:db8:1::2]", {"-6"}), QString("peer [2001:0db8:0001:0000:0000:0000:0000:0001]"));
        QCOMPARE(lab.fetch("[::1]:8080", {"-6"}), QString("peer [0000:0000:0000:0000:0000:0000:0000:0001]"));
        // DNS over IPv6 is answered by the capture too (the lab's DNS server listens on IPv4 only).
        QVERIFY(askDnsFromFixedPort("[2001:db8::1]"));
        // Plain UDP goes to the upstream, which relays none (microsocks): dropped, never sent direct.
        lab.inNs(lab.client, {"sh", "-c", "echo hi | socat -T1 - UDP:203.0.113.2:9999"});
        QCOMPARE(lab.counted("ipv6"), 0);
        QCOMPARE(lab.counted("web6"), 0);
        QCOMPARE(lab.counted("udp"), 0);
        QCOMPARE(lab.counted("outside"), 0);
        QCOMPARE(lab.counted("outside6"), 0);
        QVERIFY(coreRunning());

        QCOMPARE(core.ask("stop"), QString("stopped 1"));
        QCOMPARE(lab.networkState(), before);
        QCOMPARE(lab.fetch("203.0.113.2"), QString("peer 192.0.2.2"));
    }

    void nothingStaysBehind_data()
    {
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<QString>("howItEnds");
        QTest::newRow("stop_proxy") << false << "stop";
        QTest::newRow("kill -9 of the program") << false << "kill program";
        QTest::newRow("stop_proxy, helper") << true << "stop";
        QTest::newRow("kill -9 of the program, helper") << true << "kill program";
        QTest::newRow("kill -9 of the helper") << true << "kill helper";
    }

    void nothingStaysBehind()
    {
        QFETCH(bool, asNobody);
        QFETCH(QString, howItEnds);
        const QString before = lab.networkState();
        QCOMPARE(startCore(asNobody), 0);
        QCOMPARE(lab.fetch("proxied.test"), QString("peer 203.0.113.1"));
        QVERIFY(lab.networkState() != before);
        // The UDP capture's device and its routing rules, which the end must take away as well: the
        // rules are the one thing the kernel would keep.
        QVERIFY(lab.inNs(lab.client, {"ip", "link", "show", "netvane"}).contains("mtu 65535"));
        // A strict reverse-path filter then finds the answers on their route (see Capture.h).
        QCOMPARE(lab.inNs(lab.client, {"cat", "/proc/sys/net/ipv4/conf/netvane/src_valid_mark"}).trimmed(), QString("1"));
        for (const char* family : {"-4", "-6"})
            QVERIFY(lab.inNs(lab.client, {"ip", family, "rule"}).contains("fwmark 0x4e560002 lookup 20054"));

        if (howItEnds == "stop") {
            QCOMPARE(core.ask("stop"), QString("stopped 1"));
        } else if (howItEnds == "kill program") {
            // By process id: other programs of that name on the machine are none of this test's.
            QVERIFY(lab.run({"kill", "-9", QString::number(core.process->processId())}));
            core.process->waitForFinished(5000);
        } else {
            const pid_t helper = core.helperPid();
            QVERIFY(helper > 0);
            QVERIFY(lab.run({"kill", "-9", QString::number(helper)}));
            // The library tells the program at once, unasked, and then says it does not run.
            QCOMPARE(core.readLine(1000), QString("ended"));
            QVERIFY(!coreRunning());
        }
        QDeadlineTimer settled(3000);
        while (lab.networkState() != before && !settled.hasExpired())
            QTest::qWait(100);
        QCOMPARE(lab.networkState(), before);
        // The rules' guardian ended with its work (a zombie is in no namespace any more: after a
        // kill -9 the machine's init reaps it); after a stop it is not left unreaped either.
        QTRY_VERIFY_WITH_TIMEOUT(!lab.inNs(lab.client, {"sh", "-c", "cat /dev/null $(ip netns pids \"$0\" | sed 's|.*|/proc/&/comm|')", lab.client})
                                      .contains("pxcore-guardian"),
                                 3000);
        if (howItEnds == "stop" && !asNobody)
            QCOMPARE(lab.inNs(lab.client, {"ps", "--ppid", QString::number(core.process->processId()), "-o", "comm="})
                         .trimmed(),
                     QString());
        QCOMPARE(lab.fetch("203.0.113.2"), QString("peer 192.0.2.2"));
    }

    // The program asks from its window's thread once a second: a helper that does not answer (stopped
    // here) must not hold the question. Ten questions take less than one 2-second wait for an answer;
    // after 2 s without one the line counts as down, and it is up again once the helper answers.
    void aHelperThatDoesNotAnswerHoldsNoQuestion()
    {
        QCOMPARE(startCore(true), 0);
        QVERIFY(coreRunning());
        const pid_t helper = core.helperPid();
        QVERIFY(helper > 0);
        QVERIFY(lab.run({"kill", "-STOP", QString::number(helper)}));
        QElapsedTimer asking;
        asking.start();
        for (int question = 0; question < 10; ++question)
            QVERIFY(core.ask("running").startsWith("running "));
        const qint64 took = asking.elapsed();
        QVERIFY2(took < 2000, qPrintable(QString("ten questions took %1 ms").arg(took)));
        QDeadlineTimer noticed(4000);
        while (coreRunning() && !noticed.hasExpired())
            QTest::qWait(100);
        QVERIFY(!coreRunning());
        QVERIFY(lab.run({"kill", "-CONT", QString::number(helper)}));
        QTRY_VERIFY_WITH_TIMEOUT(coreRunning(), 3000);
        QCOMPARE(core.ask("stop"), QString("stopped 1"));
    }

    // A stop (every disconnect, switch and sign-out) ends each captured connection while the capture
    // still translates it, so the program sees the end, and nothing it writes later leaves untranslated.
    void stopEndsEveryCapturedConnection_data()
    {
        QTest::addColumn<bool>("asNobody");
        QTest::newRow("in-process") << false;
        QTest::newRow("helper") << true;
    }

    void stopEndsEveryCapturedConnection()
    {
        QFETCH(bool, asNobody);
        QCOMPARE(startCore(asNobody), 0);
        QProcess* byName = hold("proxied.test");
        QProcess* byAddress = hold("203.0.113.2");
        QVERIFY(webHolds(2));

        QCOMPARE(core.ask("stop"), QString("stopped 1"));
        const qint64 web = lab.counted("web");
        for (QProcess* held : {byName, byAddress}) {
            if (held->state() != QProcess::NotRunning) {
                held->write("late\n");
                held->waitForFinished(3000);
            }
            QCOMPARE(held->state(), QProcess::NotRunning);
        }
        QCOMPARE(lab.counted("web"), web);
        QCOMPARE(lab.counted("outside"), 0);
    }

    // Connections open before the start go on untouched, whether connection tracking saw them begin
    // (a stateful firewall on the machine) or first meets them in mid-stream.
    void connectionsOpenBeforeTheStartGoOn_data()
    {
        QTest::addColumn<bool>("firewall");
        QTest::newRow("no firewall") << false;
        QTest::newRow("stateful firewall") << true;
    }

    void connectionsOpenBeforeTheStartGoOn()
    {
        QFETCH(bool, firewall);
        if (firewall)
            QVERIFY(lab.run({"ip", "netns", "exec", lab.client, "nft", "-f", "-"},
                            "table inet labstate {\n  chain out {\n    type filter hook output priority 5; "
                            "policy accept;\n    ct state established counter\n  }\n}\n"));
        const auto removeFirewall = qScopeGuard([&] {
            if (firewall)
                lab.run({"ip", "netns", "exec", lab.client, "nft", "delete", "table", "inet", "labstate"});
        });
        QProcess* before = hold("203.0.113.2");
        QVERIFY(webHolds(1));
        QCOMPARE(startCore(false), 0);
        QCOMPARE(lab.fetch("proxied.test"), QString("peer 203.0.113.1"));

        before->write("still there\n");
        QCOMPARE(lastLine(before), QString("peer 192.0.2.2"));
    }

    // What connection tracking kept of a capture's redirects is gone after a stop and after the
    // helper's kill -9: a resolver socket that asked before asks again from the first second.
    void aRestartLeavesNoStaleRedirect_data()
    {
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<bool>("killHelper");
        QTest::newRow("stop_proxy") << false << false;
        QTest::newRow("stop_proxy, helper") << true << false;
        QTest::newRow("kill -9 of the helper") << true << true;
    }

    void aRestartLeavesNoStaleRedirect()
    {
        QFETCH(bool, asNobody);
        QFETCH(bool, killHelper);
        QCOMPARE(startCore(asNobody), 0);
        QVERIFY(askDnsFromFixedPort());
        QCOMPARE(lab.fetch("203.0.113.2", {"--local-port", "40123"}), QString("peer 203.0.113.1"));
        if (killHelper) {
            QVERIFY(lab.run({"kill", "-9", QString::number(core.helperPid())}));
            QCOMPARE(core.readLine(1000), QString("ended"));
            QVERIFY(!coreRunning());
        } else {
            QCOMPARE(core.ask("stop"), QString("stopped 1"));
        }
        QCOMPARE(core.ask("start"), QString("started 0"));
        QVERIFY(askDnsFromFixedPort());
        QCOMPARE(lab.fetch("203.0.113.2", {"--local-port", "40123"}), QString("peer 203.0.113.1"));
    }

    // A fake address keeps its name across stops and starts: a new name never gets it. In-process the
    // pool itself lives on, so a program that cached it reaches the same host; each helper process
    // goes on where the one before stopped, and refuses the addresses it does not know.
    void aFakeAddressKeepsItsNameAcrossRestarts_data()
    {
        QTest::addColumn<bool>("asNobody");
        QTest::newRow("in-process") << false;
        QTest::newRow("helper") << true;
    }

    void aFakeAddressKeepsItsNameAcrossRestarts()
    {
        QFETCH(bool, asNobody);
        QCOMPARE(startCore(asNobody), 0);
        const QString first = resolve("first.test");
        QVERIFY(first.startsWith("198.1"));
        QCOMPARE(core.ask("stop"), QString("stopped 1"));
        QCOMPARE(core.ask("start"), QString("started 0"));
        const QString second = resolve("second.test");
        QVERIFY(second.startsWith("198.1"));
        QVERIFY2(second != first, qPrintable(second));
        if (asNobody) {
            const qint64 web = lab.counted("web");
            QCOMPARE(lab.fetch(first), QString());
            QCOMPARE(lab.counted("web"), web);
            QVERIFY(resolve("first.test") != first);
        } else {
            QCOMPARE(resolve("first.test"), first);
            QCOMPARE(lab.fetch(first), QString("peer 203.0.113.1"));
        }
    }

    // A relayed connection has no time limit once established; keepalive finds a peer that is gone,
    // on the program's side and on the upstream's.
    void relaysUseKeepaliveOnBothSides()
    {
        QCOMPARE(startCore(false), 0);
        QProcess* held = hold("proxied.test");
        QVERIFY(webHolds(1));
        const QString sockets = lab.inNs(lab.client, {"ss", "-tnoH", "state", "established"});
        bool programSide = false;
        bool upstreamSide = false;
        for (const QString& line : sockets.split('\n')) {
            const QStringList fields = line.simplified().split(' ');
            if (fields.size() < 5 || !line.contains("timer:(keepalive"))
                continue;
            programSide = programSide || fields[2].startsWith("127.0.0.1:");
            upstreamSide = upstreamSide || fields[3] == "192.0.2.1:1080";
        }
        QVERIFY2(programSide && upstreamSide, qPrintable(sockets));
        held->write("done\n");
        QCOMPARE(lastLine(held), QString("peer 203.0.113.1"));
    }

    // Past its capacity (which follows the descriptor limit) the engine refuses with a reset, which a
    // program can tell from an answer that ended.
    void pastTheCapacityAConnectionIsReset()
    {
        QCOMPARE(startCore(false), 0);
        QCOMPARE(core.ask("stop"), QString("stopped 1"));
        // 80 descriptors: (80 - 64) / 2 = 8 connections.
        QVERIFY(lab.run({"prlimit", "--pid", QString::number(core.process->processId()), "--nofile=80:80"}));
        QCOMPARE(core.ask("start"), QString("started 0"));
        for (int i = 0; i < 8; ++i)
            hold("203.0.113.2");
        QVERIFY(webHolds(8));
        // A client that waits for the server to speak first (as SSH's or mail's do): it can tell a
        // reset from an end only if the refusal is one.
        QProcess refused;
        refused.start("ip", {"netns", "exec", lab.client, "socat", "-d", "-u", "TCP:203.0.113.2:80", "-"});
        QVERIFY(refused.waitForFinished(10000));
        const QString error = QString::fromUtf8(refused.readAllStandardError());
        QVERIFY2(error.contains("Connection reset by peer"), qPrintable(error)); // a warning: -d shows it
    }

    // However the upstream fails, the core says so within 4 seconds (the program asks every second,
    // so it shows the failure within 5), and the line then stays refused, even when the upstream
    // answers again, until it is stopped.
    void aFailingUpstreamIsNoticedAndTheLineStaysRefused_data()
    {
        QTest::addColumn<QString>("fault");
        // A chain of a table in the router, in front of the upstream.
        const QString input = "chain in {\n type filter hook input priority 0;\n tcp dport 1080 ";
        const QString prerouting = "chain pre {\n type nat hook prerouting priority -100;\n tcp dport 1080 ";
        QTest::newRow("killed") << input + "reject with tcp reset\n}";
        QTest::newRow("silent") << input + "drop\n}";
        QTest::newRow("refusing the credentials") << prerouting + "redirect to :1082\n}"; // other credentials
        QTest::newRow("answering garbage") << prerouting + "redirect to :1083\n}";
    }

    void aFailingUpstreamIsNoticedAndTheLineStaysRefused()
    {
        QFETCH(QString, fault);
        if (!refusingUpstream) {
            refusingUpstream =
                lab.startIn(lab.router, {"microsocks", "-i", "192.0.2.1", "-p", "1082", "-u", "u", "-P", "other"});
            lab.startIn(lab.router, {"socat", "TCP-LISTEN:1083,bind=192.0.2.1,fork,reuseaddr", "SYSTEM:echo nonsense"});
        }
        QCOMPARE(startCore(false), 0);
        QCOMPARE(lab.fetch("proxied.test"), QString("peer 203.0.113.1"));

        const QStringList routerNft{"ip", "netns", "exec", lab.router, "nft"};
        QVERIFY(lab.run(routerNft + QStringList{"-f", "-"}, ("table ip labfault {\n" + fault + "\n}\n").toUtf8()));
        auto removeFault = qScopeGuard([&] { lab.run(routerNft + QStringList{"delete", "table", "ip", "labfault"}); });
        QElapsedTimer clock;
        clock.start();
        while (coreRunning() && clock.elapsed() < 8000)
            QTest::qWait(100);
        const qint64 noticed = clock.elapsed();
        qInfo("upstream %s: is_running 0 after %lld ms", QTest::currentDataTag(), noticed);
        QVERIFY2(noticed < 4000, qPrintable(QString::number(noticed)));

        removeFault.dismiss();
        QVERIFY(lab.run(routerNft + QStringList{"delete", "table", "ip", "labfault"}));
        QTest::qWait(1500);
        QVERIFY(!coreRunning());
        const qint64 web = lab.counted("web");
        QCOMPARE(lab.fetch("proxied.test"), QString());
        QCOMPARE(lab.fetch("203.0.113.2"), QString());
        QCOMPARE(lab.counted("web"), web);

        QCOMPARE(core.ask("stop"), QString("stopped 1"));
        QCOMPARE(lab.fetch("203.0.113.2"), QString("peer 192.0.2.2"));
    }

    void withoutTheCapabilityTheStartFails()
    {
        const QString before = lab.networkState();
        QCOMPARE(startCore(true, false), 6);
        QVERIFY(!coreRunning());
        QProcess* failed = core.process;
        core.end();
        QVERIFY(QString::fromUtf8(failed->readAllStandardError()).contains("CAP_NET_ADMIN"));
        QCOMPARE(lab.networkState(), before);
    }

    // Near the end: the link's comings and goings change what `ip` lists.
    void theUplinkGoingAndComingBackNeedsNoReconnect()
    {
        QCOMPARE(startCore(false), 0);
        QCOMPARE(lab.fetch("proxied.test"), QString("peer 203.0.113.1"));
        const QString uplink = lab.prefix + "c0";
        QVERIFY(lab.run({"ip", "-n", lab.client, "link", "set", uplink, "down"}));
        QTest::qWait(1000);
        QVERIFY(lab.run({"ip", "-n", lab.client, "link", "set", uplink, "up"}));
        // The link's routes went with it; the machine's network manager would put them back.
        QVERIFY(lab.run({"ip", "-n", lab.client, "route", "replace", "default", "via", "192.0.2.1"}));
        QTRY_COMPARE_WITH_TIMEOUT(lab.fetch("proxied.test"), QString("peer 203.0.113.1"), 5000);
        QVERIFY(coreRunning());
    }

    // Last: the upstream does not come back (its port stays taken for a while).
    void aLostUpstreamIsNoticedAndNothingLeaks()
    {
        QCOMPARE(startCore(false), 0);
        QCOMPARE(lab.fetch("proxied.test"), QString("peer 203.0.113.1"));
        lab.upstream->kill();
        lab.upstream->waitForFinished(3000);

        QDeadlineTimer noticed(5000);
        while (coreRunning() && !noticed.hasExpired())
            QTest::qWait(200);
        QVERIFY2(!coreRunning(), "the core still says it runs 5 seconds after its upstream went away");
        const qint64 direct = lab.counted("web");
        QCOMPARE(lab.fetch("proxied.test"), QString());
        QCOMPARE(lab.fetch("203.0.113.2"), QString());
        QCOMPARE(lab.counted("web"), direct);
        QCOMPARE(lab.counted("outside"), 0);
    }
};

QTEST_GUILESS_MAIN(TestCapture)
#include "tst_capture.moc"
