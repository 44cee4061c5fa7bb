// pxcore's capture under load, in network namespaces of the test's own: thousands of DNS questions and
// short connections by name at once, from the client through the capture and the upstream to a host
// behind the router. Not one answer and not one connection may be lost. The core runs as the program
// runs it: as a user, through pxcore-engine.
#include "ConnectionBurst.h"
#include "CoreDriver.h"
#include "TestPaths.h"

#include <QTest>

#include <sys/resource.h>

namespace
{

QString writeConfig(const QString& folder)
{
    const QString path = folder + "/config.conf";
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("[General]\nloglevel = error\nalways-fake-ip = *\ndns-server=192.0.2.1\n"
               "tun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\nSocks = "
               "socks,192.0.2.1,1080,username = u,password = p,udp-over-tcp = false\n"
               "[Rule]\nFINAL, Socks\n");
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
    return path;
}

constexpr uint16_t greeterPort = 8080;
// The names the connections go round. The upstream finds them in its hosts file: with a thousand
// look-ups at once the lab's DNS server fails some of the upstream's own, which is no fault of the core.
constexpr size_t hostNames = 100;

} // namespace

class TestCaptureLoad : public QObject
{
    Q_OBJECT

    testing::NetnsLab lab;
    testing::CoreDriver core{lab, testing::binDir()};
    std::unique_ptr<testing::Greeter> greeter;
    rlim_t descriptors = 0;

    testing::BurstFigures burstFromClient(const testing::BurstPlan& plan)
    {
        testing::BurstFigures figures;
        const bool entered =
            testing::runInNetns(("/run/netns/" + lab.client).toStdString(), [&] { figures = testing::burst(plan); });
        if (!entered)
            figures.failed = plan.total;
        qInfo("%zu flows, %zu at once: %zu unanswered, %zu failed; p50 %.1f ms, p99 %.1f ms",
              plan.total,
              plan.atOnce,
              figures.unanswered,
              figures.failed,
              figures.percentile(0.5),
              figures.percentile(0.99));
        for (const auto& [error, count] : figures.why)
            qInfo("  %zu failed with %s", count, error == 0 ? "an end before the greeting" : strerror(error));
        return figures;
    }

private slots:
    void initTestCase()
    {
        // The upstream, the host and the core inherit it: each connection takes descriptors in all three.
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        descriptors = files.rlim_cur;
        // Bound over the router's /etc/hosts by "ip netns exec", with which the lab starts the upstream.
        const QString router = QStringLiteral("/etc/netns/") + lab.router;
        QDir().mkpath(router);
        QFile hosts(router + "/hosts");
        QVERIFY(hosts.open(QIODevice::WriteOnly));
        for (size_t i = 0; i < hostNames; ++i)
            hosts.write(QStringLiteral("203.0.113.2 h%1.test\n").arg(i).toUtf8());
        hosts.close();
        const QString why = lab.setUp();
        if (lab.unavailable)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QVERIFY(testing::runInNetns(("/run/netns/" + lab.web).toStdString(),
                                    [&] { greeter = std::make_unique<testing::Greeter>("203.0.113.2", greeterPort); }));
        QVERIFY(greeter->listening);
        QCOMPARE(core.start({writeConfig(lab.files.path())}, true, true, false), 0);
    }

    void cleanupTestCase()
    {
        core.end();
        greeter.reset();
    }

    // 10,000 questions, 1,000 of them waiting for their answer at any time.
    void noDnsAnswerIsLost()
    {
        testing::BurstPlan plan;
        plan.dns = testing::ipv4("192.0.2.1", 53);
        plan.prefix = "q";
        plan.total = 10000;
        plan.atOnce = 1000;
        const testing::BurstFigures figures = burstFromClient(plan);
        QCOMPARE(figures.unanswered, size_t(0));
        QCOMPARE(figures.failed, size_t(0));
        QCOMPARE(core.ask("running"), QString("running 1"));
    }

    void noConnectionIsLost_data()
    {
        QTest::addColumn<int>("atOnce");
        QTest::newRow("1,000") << 1000;
        QTest::newRow("5,000") << 5000;
    }

    // This many open at any time, four times as many in all: each looks its name up (the core
    // answers), connects, and brings the host's greeting through the upstream.
    void noConnectionIsLost()
    {
        QFETCH(int, atOnce);
        // Two a connection in this process, in the upstream and in the core (which keeps 64 for itself).
        if (descriptors < rlim_t(2 * atOnce + 200))
            QSKIP("the descriptor limit is too low for this many connections");
        testing::BurstPlan plan;
        plan.dns = testing::ipv4("192.0.2.1", 53);
        plan.prefix = "h";
        plan.names = hostNames;
        plan.atOnce = static_cast<size_t>(atOnce);
        plan.total = 4 * plan.atOnce;
        plan.port = greeterPort;
        plan.limitMs = 20000;
        const size_t greetedBefore = greeter->greeted;
        const testing::BurstFigures figures = burstFromClient(plan);
        QCOMPARE(figures.unanswered, size_t(0));
        QCOMPARE(figures.failed, size_t(0));
        QCOMPARE(greeter->greeted - greetedBefore, plan.total);
        QCOMPARE(lab.counted("outside"), 0);
        QCOMPARE(core.ask("running"), QString("running 1"));
    }
};

QTEST_GUILESS_MAIN(TestCaptureLoad)
#include "tst_capture_load.moc"
