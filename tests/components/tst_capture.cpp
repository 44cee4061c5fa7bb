// pxcore's capture in network namespaces of the test's own: ordinary programs in the client
// namespace, configured for nothing, reach the web host through the upstream by the file's rules;
// nothing leaks past the line, a lost upstream is noticed, and nothing stays behind.
#include "NetnsLab.h"

#include <QFile>
#include <QTest>

#include <sys/stat.h>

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
    QProcess* driver = nullptr;

    // pxcore_driver in the client namespace, as root (the core captures itself) or as "nobody"
    // (the core runs pxcore-engine, which holds CAP_NET_ADMIN as a file capability).
    int startCore(bool asNobody, bool withCapability = true)
    {
        QStringList command{"env", "PXCORE_CAPTURE=on"};
        if (asNobody) {
            const QString folder = unprivilegedCopy(withCapability);
            if (folder.isEmpty())
                return -1;
            command = QStringList{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"} + command +
                      QStringList{"LD_LIBRARY_PATH=" + folder, folder + "/pxcore_driver", config};
        } else {
            command << QStringLiteral(BIN_DIR "/pxcore_driver") << config;
        }
        driver = lab.startIn(lab.client, command);
        const QString answer = readLine();
        return answer.startsWith("started ") ? answer.mid(8).toInt() : -1;
    }

    // The core, its engine program and the driver where "nobody" may run them, the engine with
    // CAP_NET_ADMIN as a file capability (as scripts/install-deps gives it) or without.
    QString unprivilegedCopy(bool withCapability)
    {
        const QString folder = lab.files.filePath("unprivileged");
        QDir().mkpath(folder);
        chmod(lab.files.path().toLocal8Bit().constData(), 0755);
        chmod(folder.toLocal8Bit().constData(), 0755);
        for (const char* name : {"libpxcore.so", "pxcore-engine", "pxcore_driver"}) {
            QFile::remove(folder + "/" + name);
            QFile::copy(QStringLiteral(BIN_DIR "/") + name, folder + "/" + name);
            chmod((folder + "/" + name).toLocal8Bit().constData(), 0755);
        }
        if (withCapability && !lab.run({"setcap", "cap_net_admin+ep", folder + "/pxcore-engine"}))
            return {};
        return folder;
    }

    QString readLine(int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!driver->canReadLine() && !deadline.hasExpired())
            driver->waitForReadyRead(100);
        return QString::fromUtf8(driver->readLine()).trimmed();
    }

    bool coreRunning()
    {
        driver->write("running\n");
        return readLine() == "running 1";
    }

    void endDriver()
    {
        if (!driver)
            return;
        driver->closeWriteChannel();
        driver->waitForFinished(10000);
        driver = nullptr;
    }

private slots:
    void initTestCase()
    {
        const QString why = lab.setUp();
        if (lab.unavailable)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        config = writeConfig(lab.files.path());
    }

    void cleanup() { endDriver(); }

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

        driver->write("stop\n");
        QCOMPARE(readLine(), QString("stopped 1"));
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
            driver->write("stop\n");
            QCOMPARE(readLine(), QString("stopped 1"));
        } else if (howItEnds == "kill program") {
            // By process id: other programs of that name on the machine are none of this test's.
            QVERIFY(lab.run({"kill", "-9", QString::number(driver->processId())}));
            driver->waitForFinished(5000);
        } else {
            const QString helper =
                lab.inNs(lab.client, {"pgrep", "-P", QString::number(driver->processId()), "-x", "pxcore-engine"});
            QVERIFY(helper.trimmed().toInt() > 0);
            QVERIFY(lab.run({"kill", "-9", helper.trimmed()}));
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

    void withoutTheCapabilityTheStartFails()
    {
        const QString before = lab.networkState();
        QCOMPARE(startCore(true, false), 6);
        QVERIFY(!coreRunning());
        QProcess* failed = driver;
        endDriver();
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
