// pxcore's capture in network namespaces of the test's own: ordinary programs in the client
// namespace, configured for nothing, reach the web host through the upstream by the file's rules;
// nothing leaks past the line, a lost upstream is noticed, and nothing stays behind.
#include "CoreDriver.h"

#include <QElapsedTimer>
#include <QFile>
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
    testing::CoreDriver core{lab, QStringLiteral(BIN_DIR)};

    // pxcore_driver in the client namespace, as root (the core captures itself) or as a user of the
    // test's own (the core runs pxcore-engine, which holds CAP_NET_ADMIN as a file capability, or not).
    int startCore(bool asNobody, bool withCapability = true)
    {
        return core.start({config}, asNobody, withCapability, false);
    }

    bool coreRunning() { return core.ask("running") == "running 1"; }

private slots:
    void initTestCase()
    {
        const QString why = lab.setUp();
        if (lab.unavailable)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        config = writeConfig(lab.files.path());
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
        // Neither IPv6 nor plain UDP leaves.
        QCOMPARE(lab.fetch("[2001:db8::1]", {"-6"}), QString());
        lab.inNs(lab.client, {"sh", "-c", "echo hi | socat -T1 - UDP:203.0.113.2:9999"});
        QCOMPARE(lab.counted("ipv6"), 0);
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
            QDeadlineTimer noticed(3000);
            while (coreRunning() && !noticed.hasExpired())
                QTest::qWait(100);
            QVERIFY(!coreRunning());
        }
        QDeadlineTimer settled(3000);
        while (lab.networkState() != before && !settled.hasExpired())
            QTest::qWait(100);
        QCOMPARE(lab.networkState(), before);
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
