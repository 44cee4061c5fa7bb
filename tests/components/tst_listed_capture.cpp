// pxcore for listed programs only, in network namespaces of the test's own: the listed programs'
// processes, their children and those started later go through the upstream, by fake-IP DNS, and no
// other program does; names leaving the list, a stop and a kill -9 put every process back and leave
// no cgroup, rule or route behind.
#include "CoreDriver.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

namespace
{

QString writeConfig(const QString& folder)
{
    const QString path = folder + "/config.conf";
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("[General]\nloglevel = error\nalways-fake-ip = *\ndns-server=192.0.2.1\n[Proxy]\n"
               "Socks = socks,192.0.2.1,1080,username = u,password = p,udp-over-tcp = false\n"
               "[Rule]\nFINAL, Socks\n");
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
    return path;
}

// Where the cgroup2 hierarchy is mounted here.
QString cgroup2Mount()
{
    QFile mounts("/proc/self/mountinfo");
    mounts.open(QIODevice::ReadOnly);
    for (const QString& line : QString::fromUtf8(mounts.readAll()).split('\n')) {
        if (line.contains(" - cgroup2 "))
            return line.section(' ', 4, 4);
    }
    return {};
}

// The cgroup a process is in, as /proc/PID/cgroup writes it.
QString cgroupOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cgroup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (line.startsWith("0::"))
            return line.mid(3);
    }
    return {};
}

} // namespace

class TestListedCapture : public QObject
{
    Q_OBJECT

    testing::NetnsLab lab;
    QString config;
    QString programs; // copies of sh under names of their own, and a script
    QString listed;   // a copy of sh that is listed
    QString other;    // the same program under another name, never listed
    QString script;   // a script whose name is longer than a command name can be
    testing::CoreDriver core{lab, QStringLiteral(BIN_DIR)};

    // pxcore_driver in the client namespace for the listed names: as root (the core moves and
    // captures itself) or as "nobody" (through pxcore-engine and its file capabilities).
    int startCore(const QString& names, bool asNobody = false)
    {
        return core.start({"--listed", config, names}, asNobody, "cap_net_admin,cap_dac_override+ep", true);
    }

    QString ask(const QString& request) { return core.ask(request); }

    // A program in the client namespace running a shell script (sh copies take "-c").
    QProcess* run(const QString& program, const QString& commands, bool asNobody = false)
    {
        QStringList command{program, "-c", commands};
        if (asNobody)
            command = QStringList{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"} + command;
        return lab.startIn(lab.client, command);
    }

    static QString fetchCommand(const QString& host, const QString& delay = "0.8")
    {
        return QStringLiteral("sleep %1; curl -s --max-time 4 http://%2/").arg(delay, host);
    }

    static QString outputOf(QProcess* process, int timeoutMs = 15000)
    {
        process->waitForFinished(timeoutMs);
        return QString::fromUtf8(process->readAllStandardOutput()).trimmed();
    }

    // Our cgroup folders of a user left in the cgroup2 root.
    static QStringList treesOf(uid_t user)
    {
        return QDir(cgroup2Mount()).entryList({QStringLiteral("netvane-%1-*").arg(user)}, QDir::Dirs);
    }

    bool isRouted(qint64 pid) { return cgroupOf(pid).startsWith("/netvane-"); }

    // Once "ip netns exec" has become the program it runs.
    static bool becomes(QProcess* process, const QString& program)
    {
        const QString exe = QStringLiteral("/proc/%1/exe").arg(process->processId());
        QDeadlineTimer deadline(5000);
        while (QFileInfo(exe).symLinkTarget() != program && !deadline.hasExpired())
            QThread::msleep(10);
        return QFileInfo(exe).symLinkTarget() == program;
    }

private slots:
    void initTestCase()
    {
        const QString why = lab.setUp();
        if (lab.unavailable)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        if (!cgroup2Mount().startsWith("/sys/fs/cgroup"))
            QSKIP("no cgroup v2 hierarchy under /sys/fs/cgroup");
        config = writeConfig(lab.files.path());
        programs = lab.files.filePath("programs");
        QDir().mkpath(programs);
        chmod(lab.files.path().toLocal8Bit().constData(), 0755);
        chmod(programs.toLocal8Bit().constData(), 0755);
        const QString tag = QString::number(getpid());
        listed = programs + "/nvlisted" + tag;
        other = programs + "/nvother" + tag;
        script = programs + "/nvscript-with-a-long-name-" + tag;
        for (const QString& copy : {listed, other}) {
            QVERIFY(QFile::copy("/bin/sh", copy));
            chmod(copy.toLocal8Bit().constData(), 0755);
        }
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + fetchCommand("script.test").toUtf8() + "\n");
        file.close();
        chmod(script.toLocal8Bit().constData(), 0755);
    }

    void cleanup() { core.end(); }

    void onlyListedProgramsGoThroughTheLine()
    {
        const QString before = lab.networkState();
        const QString home = cgroupOf(getpid());
        // Already running when the line comes up, with a child started before and one after.
        QProcess* early = run(listed, other + " -c '" + fetchCommand("early-child.test", "2") + "' & " +
                                          fetchCommand("early.test", "2.2") + "; wait");
        QVERIFY(becomes(early, listed));
        QCOMPARE(startCore(QFileInfo(listed).fileName() + "," + QFileInfo(script).fileName()), 0);
        QVERIFY(isRouted(early->processId()));

        QProcess* direct = run(other, fetchCommand("other.test"));
        QProcess* scripted = lab.startIn(lab.client, {script});
        QProcess* later = run(listed, fetchCommand("later.test"));
        // The listed program's UDP and IPv6 are refused, not sent.
        QProcess* refused = run(listed, "sleep 0.8; curl -s -6 --max-time 2 'http://[2001:db8::1]/'; "
                                        "echo hi | socat -T1 - UDP:203.0.113.2:9999");
        QCOMPARE(outputOf(direct), QString("peer 192.0.2.2"));
        QCOMPARE(outputOf(scripted), QString("peer 203.0.113.1")); // by its command name, cut to 15 characters
        QCOMPARE(outputOf(later), QString("peer 203.0.113.1"));
        QCOMPARE(outputOf(early).split('\n'), (QStringList{"peer 203.0.113.1", "peer 203.0.113.1"}));
        outputOf(refused);
        QCOMPARE(lab.counted("ipv6"), 0);
        QCOMPARE(lab.counted("udp"), 0);
        // Another program's UDP still leaves as before.
        outputOf(run(other, "echo hi | socat -T1 - UDP:203.0.113.2:9999"));
        QCOMPARE(lab.counted("udp"), 1);
        QCOMPARE(lab.counted("outside"), 0);
        QCOMPARE(lab.counted("outside6"), 0);
        // Listed programs' names went to the upstream as names; the other program asked the DNS server.
        const QString queries = lab.dnsQueriesFromClient();
        for (const char* name : {"early.test", "early-child.test", "later.test", "script.test"})
            QVERIFY2(!queries.contains(name), qPrintable(queries));
        QVERIFY2(queries.contains("other.test"), qPrintable(queries));
        QCOMPARE(ask("listed"), "listed " + QFileInfo(listed).fileName() + "," + QFileInfo(script).fileName());

        // A name that leaves the list: its running processes go back and connect directly.
        QProcess* leaving = run(listed, "sleep 2; curl -s --max-time 4 http://leaving.test/");
        QTRY_VERIFY_WITH_TIMEOUT(isRouted(leaving->processId()), 1000);
        QCOMPARE(ask("set " + QFileInfo(script).fileName()), QString("set 0"));
        QCOMPARE(cgroupOf(leaving->processId()), home);
        QCOMPARE(outputOf(leaving), QString("peer 192.0.2.2"));
        QCOMPARE(ask("set bin/evil"), QString("set 7"));

        QCOMPARE(ask("stop"), QString("stopped 1"));
        QCOMPARE(lab.networkState(), before);
        QVERIFY(treesOf(0).isEmpty());
    }

    void nothingStaysBehind_data()
    {
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<QString>("howItEnds");
        QTest::newRow("stop") << false << "stop";
        QTest::newRow("the list emptied, then stop") << false << "empty";
        QTest::newRow("kill -9 of the program, then a start") << false << "kill program";
        QTest::newRow("stop, helper") << true << "stop";
        QTest::newRow("kill -9 of the program, helper") << true << "kill program";
        QTest::newRow("kill -9 of the helper, then a start") << true << "kill helper";
    }

    void nothingStaysBehind()
    {
        QFETCH(bool, asNobody);
        QFETCH(QString, howItEnds);
        const uid_t user = asNobody ? 65534 : 0;
        const QString before = lab.networkState();
        QProcess* program = run(listed, "sleep 30; true", asNobody);
        QVERIFY(becomes(program, listed));
        const QString home = cgroupOf(program->processId());
        QCOMPARE(startCore(QFileInfo(listed).fileName(), asNobody), 0);
        QVERIFY(isRouted(program->processId()));
        QCOMPARE(treesOf(user).size(), 1);
        QVERIFY(lab.networkState() != before);

        bool startAgain = false;
        if (howItEnds == "stop") {
            QCOMPARE(ask("stop"), QString("stopped 1"));
        } else if (howItEnds == "empty") {
            QCOMPARE(ask("set"), QString("set 0"));
            QCOMPARE(cgroupOf(program->processId()), home);
            QCOMPARE(ask("listed"), QString("listed"));
            QCOMPARE(ask("stop"), QString("stopped 1"));
        } else if (howItEnds == "kill program") {
            QCOMPARE(kill(static_cast<pid_t>(core.process->processId()), SIGKILL), 0);
            core.process->waitForFinished(5000);
            core.process = nullptr;
            startAgain = !asNobody; // the program itself held the privilege: nobody was left to clean up
        } else {
            const pid_t helper = core.helperPid();
            QVERIFY(helper > 0);
            QCOMPARE(kill(helper, SIGKILL), 0);
            QTRY_COMPARE_WITH_TIMEOUT(ask("listed"), QString("listed -"), 3000);
            QCOMPARE(ask("running"), QString("running 0"));
            core.end();
            startAgain = true;
        }
        if (startAgain) {
            QCOMPARE(lab.networkState(), before); // the kernel removed the table with its owner
            QCOMPARE(startCore("nothing-listed", asNobody), 0);
            QCOMPARE(ask("stop"), QString("stopped 1"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(cgroupOf(program->processId()), home, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(treesOf(user).isEmpty(), 3000);
        QCOMPARE(lab.networkState(), before);
        program->kill();
    }

    // The user owns the engine's cgroup folders; a folder the user made there, naming another
    // cgroup as the origin, must not make the privileged engine move a process into that cgroup.
    void foldersTheUserMadeAreNotTrusted()
    {
        const QString mount = cgroup2Mount();
        const QString elsewhere = mount + "/nvelsewhere" + QString::number(getpid());
        QVERIFY(QDir().mkdir(elsewhere));
        const auto removeElsewhere = qScopeGuard([&] { QDir().rmdir(elsewhere); });
        QProcess* program = run(listed, "sleep 30; true", true);
        QVERIFY(becomes(program, listed));
        const QString home = cgroupOf(program->processId());
        QCOMPARE(startCore(QFileInfo(listed).fileName(), true), 0);
        QVERIFY(isRouted(program->processId()));

        const QString app = QFileInfo(mount + cgroupOf(program->processId())).path();
        const QString forged = app + "/from:%2F" + QFileInfo(elsewhere).fileName();
        const QString move = "mkdir '" + forged + "' && echo " + QString::number(program->processId()) + " > '" +
                             forged + "/cgroup.procs'";
        QVERIFY2(lab.run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c", move}),
                 qPrintable(lab.lastError));
        QCOMPARE(mount + cgroupOf(program->processId()), forged);

        QCOMPARE(ask("stop"), QString("stopped 1"));
        const QString landed = cgroupOf(program->processId());
        program->kill();
        program->waitForFinished(3000);
        QCOMPARE(landed, home);
        QVERIFY(treesOf(65534).isEmpty());
    }

    void withoutTheCapabilitiesTheStartFails()
    {
        const QString before = lab.networkState();
        QCOMPARE(core.start({"--listed", config, "x"}, true, "cap_net_admin+ep", true), 6);
        QCOMPARE(ask("listed"), QString("listed -"));
        QProcess* failed = core.process;
        core.end();
        QVERIFY(QString::fromUtf8(failed->readAllStandardError()).contains("CAP_DAC_OVERRIDE"));
        QCOMPARE(lab.networkState(), before);
        QVERIFY(treesOf(65534).isEmpty());
    }

    // Last: the upstream does not come back.
    void aLostUpstreamRefusesTheListedProgramsOnly()
    {
        QCOMPARE(startCore(QFileInfo(listed).fileName()), 0);
        QCOMPARE(ask("running"), QString("running 0")); // the whole-machine line's question
        QCOMPARE(outputOf(run(listed, fetchCommand("before.test", "0.5"))), QString("peer 203.0.113.1"));
        lab.upstream->kill();
        lab.upstream->waitForFinished(3000);

        QTRY_COMPARE_WITH_TIMEOUT(ask("listed"), QString("listed -"), 5000);
        const qint64 direct = lab.counted("web");
        QCOMPARE(outputOf(run(listed, fetchCommand("203.0.113.2", "0.5"))), QString());
        QCOMPARE(lab.counted("web"), direct);
        QCOMPARE(outputOf(run(other, fetchCommand("203.0.113.2", "0"))), QString("peer 192.0.2.2"));
        QCOMPARE(lab.counted("outside"), 0);
    }
};

QTEST_GUILESS_MAIN(TestListedCapture)
#include "tst_listed_capture.moc"
