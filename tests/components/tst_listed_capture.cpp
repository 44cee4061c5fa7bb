// pxcore for listed programs only, in network namespaces of the test's own: the listed programs'
// processes, their children and those started later go through the upstream, by fake-IP DNS, and no
// other program does; names leaving the list, a stop and a kill -9 put every process back and leave
// no cgroup, rule or route behind. A user of the test's own runs pxcore-engine with a cgroup subtree
// delegated to it, as systemd delegates user@UID.service: only that subtree is ever touched.
#include "CoreDriver.h"
#include "TestPaths.h"

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

namespace
{

// The listed programs' configuration, with a TUN device for their UDP, as the process-proxy component
// writes it: through microsocks (TCP only), or another SOCKS5 line.
QString writeConfig(const QString& folder,
                    const QString& name = "config.conf",
                    const QString& socks = "Socks = socks,192.0.2.1,1080,username = u,password = p,udp-over-tcp = false")
{
    const QString path = folder + "/" + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("[General]\nloglevel = error\nalways-fake-ip = *\ndns-server=192.0.2.1\n"
               "tun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\n" +
               socks.toUtf8() + "\n[Rule]\nFINAL, Socks\n");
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
    QString udpConfig; // through dante, which relays UDP
    QString programs; // copies of sh under names of their own, and a script
    QString listed;   // a copy of sh that is listed
    QString other;    // the same program under another name, never listed
    QString script;   // a script whose name is longer than a command name can be
    QString fast;     // connect_at_start under a name of its own
    QString fastOther; // and under another name, never listed
    testing::CoreDriver core{lab, testing::binDir()};
    testing::TestUsers& users = core.users;
    QString mount;     // of the cgroup2 hierarchy
    QString delegated; // the cgroup folder delegated to users.member

    // pxcore_driver in the client namespace for the listed names: as root (the core moves and
    // captures itself) or as the test's user, in its delegated cgroup (through pxcore-engine and its
    // file capability).
    int startCore(const QString& names, bool asUser = false, const QString& configFile = {})
    {
        core.startIn = asUser ? delegated : QString();
        return core.start({"--listed", configFile.isEmpty() ? config : configFile, names}, asUser, true, true);
    }

    // What a program answers that sends a datagram and prints the answer (empty: none came). As UDP
    // programs do, one that got no answer in a second is sent again, twice at most (a first datagram
    // can wait on neighbour discovery in the test network).
    QString datagram(const QString& program, const QString& to, bool asUser)
    {
        return outputOf(run(program,
                            "sleep 0.5; for i in 1 2 3; do a=$(echo hi | socat -T1 - " + to +
                                "); [ -n \"$a\" ] && break; done; echo \"$a\"",
                            asUser));
    }

    QString ask(const QString& request) { return core.ask(request); }

    // A program in the client namespace running a shell script (sh copies take "-c"; the fast ones take
    // their arguments, space-separated): as root, or as the test's user in a
    // cgroup (its delegated one unless told).
    QProcess* run(const QString& program, const QString& commands, bool asUser = false, QString cgroup = {})
    {
        const QStringList command =
            program == fast || program == fastOther ? QStringList{program} + commands.split(' ')
                                                    : QStringList{program, "-c", commands};
        if (!asUser)
            return lab.startIn(lab.client, command);
        return lab.start("sh",
                         QStringList{"-c",
                                     "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"",
                                     cgroup.isEmpty() ? delegated : cgroup,
                                     "ip",
                                     "netns",
                                     "exec",
                                     lab.client} +
                             testing::TestUsers::as(users.member, command));
    }

    // A folder of the cgroup2 hierarchy, made for the test and removed with what is left in it (its
    // processes go to the root first).
    void removeCgroup(const QString& folder)
    {
        QStringList folders{folder};
        for (int i = 0; i < folders.size(); ++i) {
            for (const QString& child : QDir(folders[i]).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                folders << folders[i] + "/" + child;
        }
        for (auto at = folders.crbegin(); at != folders.crend(); ++at) {
            QFile procs(*at + "/cgroup.procs");
            procs.open(QIODevice::ReadOnly);
            for (const QByteArray& pid : procs.readAll().split('\n')) {
                QFile root(mount + "/cgroup.procs");
                if (!pid.isEmpty() && root.open(QIODevice::WriteOnly))
                    root.write(pid);
            }
            QDir().rmdir(*at);
        }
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

    // Our cgroup folders of a user left in a cgroup folder: root's in the cgroup2 root, the test
    // user's in its delegated cgroup.
    static QStringList treesIn(const QString& folder, uid_t user)
    {
        return QDir(folder).entryList({QStringLiteral("netvane-%1-*").arg(user)}, QDir::Dirs);
    }

    QStringList treesOf(bool asUser)
    {
        return asUser ? treesIn(delegated, testing::TestUsers::uidOf(users.member)) : treesIn(mount, 0);
    }

    static bool isRouted(qint64 pid) { return cgroupOf(pid).contains("/netvane-"); }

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
        mount = cgroup2Mount();
        if (!mount.startsWith("/sys/fs/cgroup"))
            QSKIP("no cgroup v2 hierarchy under /sys/fs/cgroup");
        config = writeConfig(lab.files.path());
        const QString made = users.setUp();
        QVERIFY2(made.isEmpty(), qPrintable(made));
        // A line that carries UDP: dante (SOCKS5 UDP ASSOCIATE), its username method checking a user
        // of the test's own; the web host answers datagrams with the address it sees.
        if (QStandardPaths::findExecutable("danted", {"/usr/sbin", "/usr/bin"}).isEmpty())
            QFAIL("danted is missing: scripts/install-deps installs dante-server");
        QVERIFY(lab.run({"chpasswd"}, (users.member + ":udp-secret\n").toUtf8()));
        QFile dante(lab.files.filePath("danted.conf"));
        QVERIFY(dante.open(QIODevice::WriteOnly));
        dante.write("logoutput: " + lab.files.filePath("danted.log").toUtf8() +
                    "\ninternal: 192.0.2.1 port = 1081\nexternal: 203.0.113.1\nexternal: 2001:db8:1::1\n"
                    "socksmethod: username\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 0/0 to: 0/0 }\n"
                    "socks pass { from: 0/0 to: 0/0 command: connect udpassociate udpreply }\n");
        dante.close();
        lab.startIn(lab.router, {"danted", "-f", dante.fileName(), "-p", lab.files.filePath("danted.pid")});
        udpConfig = writeConfig(lab.files.path(), "udp.conf",
                                "Socks = socks,192.0.2.1,1081,username = " + users.member +
                                    ",password = udp-secret,udp-over-tcp = false");
        const QString responder = lab.udpPeerScript();
        lab.startIn(lab.web, {"socat", "UDP-RECVFROM:7000,fork,reuseaddr", "EXEC:" + responder});
        lab.startIn(lab.web, {"socat", "UDP6-RECVFROM:7000,ipv6only=1,fork,reuseaddr", "EXEC:" + responder});
        QTRY_VERIFY_WITH_TIMEOUT(lab.inNs(lab.router, {"ss", "-ltn", "sport", "=", "1081"}).contains("1081"), 5000);
        // Delegated as systemd delegates a user's service: the folder and the files that move
        // processes and enable controllers are the user's.
        delegated = mount + "/nvdelegated" + QString::number(getpid());
        QVERIFY(QDir().mkdir(delegated));
        for (const char* file : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"})
            QVERIFY(lab.run({"chown", users.member, delegated + file}));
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
        fast = programs + "/nvfast" + tag;
        fastOther = programs + "/nvfastother" + tag;
        for (const QString& copy : {fast, fastOther}) {
            QVERIFY(QFile::copy(testing::binDir() + "/connect_at_start", copy));
            chmod(copy.toLocal8Bit().constData(), 0755);
        }
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + fetchCommand("script.test").toUtf8() + "\n");
        file.close();
        chmod(script.toLocal8Bit().constData(), 0755);
    }

    void cleanup()
    {
        core.end();
        core.handProcessEvents = false;
    }

    void cleanupTestCase()
    {
        core.end();
        if (!delegated.isEmpty())
            removeCgroup(delegated);
    }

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
        // The listed program's IPv6 goes through the line too; its UDP is refused, not sent.
        QProcess* ipv6 = run(listed, "sleep 0.8; curl -s -6 --max-time 4 'http://[2001:db8:1::2]/'");
        QProcess* otherIpv6 = run(other, "curl -s -6 --max-time 4 'http://[2001:db8:1::2]/'");
        QProcess* refused = run(listed, "sleep 0.8; echo hi | socat -T1 - UDP:203.0.113.2:9999");
        QCOMPARE(outputOf(direct), QString("peer 192.0.2.2"));
        QCOMPARE(outputOf(scripted), QString("peer 203.0.113.1")); // by its command name, cut to 15 characters
        QCOMPARE(outputOf(later), QString("peer 203.0.113.1"));
        QCOMPARE(outputOf(early).split('\n'), (QStringList{"peer 203.0.113.1", "peer 203.0.113.1"}));
        QCOMPARE(outputOf(ipv6), QString("peer [2001:0db8:0001:0000:0000:0000:0000:0001]"));
        QCOMPARE(outputOf(otherIpv6), QString("peer [2001:0db8:0000:0000:0000:0000:0000:0002]"));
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
        QVERIFY(treesOf(false).isEmpty());
    }

    void nothingStaysBehind_data()
    {
        QTest::addColumn<bool>("asUser");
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
        QFETCH(bool, asUser);
        QFETCH(QString, howItEnds);
        const QString before = lab.networkState();
        QProcess* program = run(listed, "sleep 30; true", asUser);
        QVERIFY(becomes(program, listed));
        const QString home = cgroupOf(program->processId());
        QCOMPARE(startCore(QFileInfo(listed).fileName(), asUser), 0);
        // With the UDP device and its rules.
        QCOMPARE(ask("udp 1"), QString("udp 0"));
        QVERIFY(isRouted(program->processId()));
        QCOMPARE(treesOf(asUser).size(), 1);
        QVERIFY(lab.networkState() != before);
        QVERIFY(lab.inNs(lab.client, {"ip", "rule"}).contains("fwmark"));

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
            startAgain = !asUser; // the program itself held the privilege: nobody was left to clean up
        } else {
            const pid_t helper = core.helperPid();
            QVERIFY(helper > 0);
            QCOMPARE(kill(helper, SIGKILL), 0);
            // Told at once, unasked, with the processes already back: no stop or start needed.
            QCOMPARE(core.readLine(1000), QString("ended"));
            QCOMPARE(cgroupOf(program->processId()), home);
            QVERIFY(treesOf(asUser).isEmpty());
            QCOMPARE(ask("listed"), QString("listed -"));
            QCOMPARE(ask("running"), QString("running 0"));
            core.end();
            startAgain = true;
        }
        if (startAgain) {
            QCOMPARE(lab.networkState(), before); // the kernel removed the table with its owner
            QCOMPARE(startCore("nothing-listed", asUser), 0);
            QCOMPARE(ask("stop"), QString("stopped 1"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(cgroupOf(program->processId()), home, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(treesOf(asUser).isEmpty(), 3000);
        QCOMPARE(lab.networkState(), before);
        program->kill();
    }

    // Switched on, the listed programs' UDP goes through the line as their TCP does, by address, by
    // a name's fake address and over IPv6, and the answers come back; every other program's goes
    // direct, untouched. Switched off (the start's state), theirs is refused, never sent direct; so
    // is it once the device is gone.
    void listedProgramsUdpGoesThroughTheLine_data()
    {
        QTest::addColumn<bool>("asUser");
        QTest::newRow("in the program") << false;
        QTest::newRow("through the helper") << true;
    }

    void listedProgramsUdpGoesThroughTheLine()
    {
        QFETCH(bool, asUser);
        const QString before = lab.networkState();
        QCOMPARE(startCore(QFileInfo(listed).fileName(), asUser, udpConfig), 0);
        const qint64 direct = lab.counted("udp") + lab.counted("udp6");
        QCOMPARE(datagram(listed, "UDP:203.0.113.2:7000", asUser), QString()); // off at the start
        QCOMPARE(ask("udp 1"), QString("udp 0"));

        QCOMPARE(datagram(listed, "UDP:203.0.113.2:7000", asUser), QString("peer 203.0.113.1"));
        QCOMPARE(datagram(listed, "UDP:udp.test:7000", asUser), QString("peer 203.0.113.1"));
        QCOMPARE(datagram(listed, "UDP6:[2001:db8:1::2]:7000", asUser),
                 QString("peer [2001:0db8:0001:0000:0000:0000:0000:0001]"));
        QCOMPARE(lab.counted("udp") + lab.counted("udp6"), direct);
        QVERIFY2(!lab.dnsQueriesFromClient().contains("udp.test"), qPrintable(lab.dnsQueriesFromClient()));
        // Another program: straight from the client, counted as it leaves.
        QCOMPARE(datagram(other, "UDP:203.0.113.2:7000", asUser), QString("peer 192.0.2.2"));
        QCOMPARE(datagram(other, "UDP6:[2001:db8:1::2]:7000", asUser),
                 QString("peer [2001:0db8:0000:0000:0000:0000:0000:0002]"));
        // Both went out direct; a datagram that the sender had to send again is counted again.
        const qint64 afterOther = lab.counted("udp") + lab.counted("udp6");
        QVERIFY2(afterOther >= direct + 2, qPrintable(QString::number(afterOther - direct)));

        QCOMPARE(ask("udp 0"), QString("udp 0"));
        QCOMPARE(datagram(listed, "UDP:203.0.113.2:7000", asUser), QString());
        QCOMPARE(ask("udp 1"), QString("udp 0"));
        QVERIFY(lab.run({"ip", "-n", lab.client, "link", "delete", "netvane"}));
        QCOMPARE(datagram(listed, "UDP:203.0.113.2:7000", asUser), QString());
        QCOMPARE(datagram(listed, "UDP6:[2001:db8:1::2]:7000", asUser), QString());
        QCOMPARE(lab.counted("udp") + lab.counted("udp6"), afterOther);
        QCOMPARE(lab.counted("outside"), 0);
        QCOMPARE(lab.counted("outside6"), 0);

        QCOMPARE(ask("stop"), QString("stopped 1"));
        QCOMPARE(lab.networkState(), before);
    }

    // A listed program that connects as the first thing it does, started 50 times once the line is up:
    // none goes direct (the guard table counts every packet for the web host that leaves by the link).
    // The kernel's exec events move each start, and a socket made before its move has its first packet
    // held until the engine has placed it (without that hold, 8 to 12 of 50 went direct). The same
    // program under a name that is not listed, started while listed ones were placed moments before, is
    // held too and goes direct, untouched.
    void aListedProgramsFirstConnectionGoesThroughTheLine_data()
    {
        QTest::addColumn<bool>("asUser");
        QTest::addColumn<bool>("udp");
        QTest::newRow("in the program") << false << false;
        QTest::newRow("through the helper") << true << false;
        QTest::newRow("a datagram, in the program") << false << true;
        QTest::newRow("a datagram, through the helper") << true << true;
    }

    void aListedProgramsFirstConnectionGoesThroughTheLine()
    {
        QFETCH(bool, asUser);
        QFETCH(bool, udp);
        core.handProcessEvents = true;
        QCOMPARE(startCore(QFileInfo(fast).fileName(), asUser, udp ? udpConfig : QString()), 0);
        if (udp)
            QCOMPARE(ask("udp 1"), QString("udp 0"));
        QTest::qWait(300);
        const QString counter = udp ? "udp" : "web";
        const QString arguments = udp ? "203.0.113.2 7000 0 udp" : "203.0.113.2 80 0";
        const qint64 before = lab.counted(counter);
        int throughTheLine = 0;
        for (int start = 0; start < 50; ++start)
            throughTheLine += outputOf(run(fast, arguments, asUser)) == "peer 203.0.113.1";
        const qint64 direct = lab.counted(counter) - before;
        qInfo("%d of 50 starts through the line, %lld packets direct", throughTheLine, direct);
        QCOMPARE(direct, 0);
        QCOMPARE(throughTheLine, 50);
        for (int start = 0; start < 10; ++start) {
            QProcess* listedStart = run(fast, arguments, asUser);
            QCOMPARE(outputOf(run(fastOther, arguments, asUser)), QString("peer 192.0.2.2"));
            QCOMPARE(outputOf(listedStart), QString("peer 203.0.113.1"));
        }
        QVERIFY(lab.counted(counter) - before >= 10);
        QCOMPARE(ask("stop"), QString("stopped 1"));
    }

    // The user owns the engine's cgroup folders; a folder the user made there, naming another
    // cgroup as the origin, must not make the engine move a process into that cgroup.
    void foldersTheUserMadeAreNotTrusted()
    {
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
        QVERIFY2(lab.run(testing::TestUsers::as(users.member, {"sh", "-c", move})), qPrintable(lab.lastError));
        QCOMPARE(mount + cgroupOf(program->processId()), forged);

        QCOMPARE(ask("stop"), QString("stopped 1"));
        const QString landed = cgroupOf(program->processId());
        program->kill();
        program->waitForFinished(3000);
        QCOMPARE(landed, home);
        QVERIFY(treesOf(true).isEmpty());
    }

    void withoutTheCapabilityTheStartFails()
    {
        const QString before = lab.networkState();
        core.startIn = delegated;
        QCOMPARE(core.start({"--listed", config, "x"}, true, false, true), 6);
        QCOMPARE(ask("listed"), QString("listed -"));
        QProcess* failed = core.process;
        core.end();
        QVERIFY(QString::fromUtf8(failed->readAllStandardError()).contains("CAP_NET_ADMIN"));
        QCOMPARE(lab.networkState(), before);
        QVERIFY(treesOf(true).isEmpty());
    }

    // The helper holds no right over cgroups: it moves the user's processes with the user's own
    // rights, inside the delegated subtree only. A process of the user that root keeps in a cgroup of
    // its own (a network jail) stays there, and so does a root process of the listed name; no
    // cgroup is made outside the subtree.
    void nothingOutsideTheDelegatedSubtreeIsTouched()
    {
        const QString jail = mount + "/nvjail" + QString::number(getpid());
        QVERIFY(QDir().mkdir(jail));
        const auto removeJail = qScopeGuard([&] { removeCgroup(jail); });
        QProcess* free = run(listed, "sleep 30; true", true);
        QProcess* jailed = run(listed, "sleep 30; true", true, jail);
        QProcess* roots = lab.start(
            "sh", {"-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", jail, listed, "-c", "sleep 30; true"});
        for (QProcess* program : {free, jailed, roots})
            QVERIFY(becomes(program, listed));
        const QString home = cgroupOf(free->processId());
        const QString jailCgroup = cgroupOf(jailed->processId());
        QCOMPARE(cgroupOf(roots->processId()), jailCgroup);

        QCOMPARE(startCore(QFileInfo(listed).fileName(), true), 0);
        QCOMPARE(QFileInfo(mount + home).canonicalFilePath(), QFileInfo(delegated).canonicalFilePath());
        QVERIFY(isRouted(free->processId()));
        QVERIFY(cgroupOf(free->processId()).startsWith(home + "/netvane-"));
        QTest::qWait(500); // a few scans
        QCOMPARE(cgroupOf(jailed->processId()), jailCgroup);
        QCOMPARE(cgroupOf(roots->processId()), jailCgroup);
        QVERIFY(treesIn(mount, testing::TestUsers::uidOf(users.member)).isEmpty());
        QCOMPARE(treesOf(true).size(), 1);

        QCOMPARE(ask("stop"), QString("stopped 1"));
        QCOMPARE(cgroupOf(free->processId()), home);
        QCOMPARE(cgroupOf(jailed->processId()), jailCgroup);
        QProcess* failed = core.process;
        core.end();
        QVERIFY(QString::fromUtf8(failed->readAllStandardError()).contains("outside the cgroup subtree delegated"));
        for (QProcess* program : {free, jailed, roots}) {
            program->kill();
            program->waitForFinished(3000);
        }
    }

    // Without a subtree of its own the user gets a clear answer, and nothing is made.
    void withoutADelegatedSubtreeTheStartSaysWhy()
    {
        const QString before = lab.networkState();
        core.startIn.clear(); // the test's own cgroup, which is root's
        QCOMPARE(core.start({"--listed", config, "x"}, true, true, true), 6);
        QProcess* failed = core.process;
        core.end();
        QVERIFY(QString::fromUtf8(failed->readAllStandardError()).contains("need a cgroup subtree delegated to"));
        QCOMPARE(lab.networkState(), before);
        QVERIFY(treesIn(mount, testing::TestUsers::uidOf(users.member)).isEmpty());
    }

    // The DNS listener answers what the capture sends it: the listed programs' questions, not a
    // question sent to its port directly, by another user or by a listed program.
    void theDnsListenerAnswersOnlyTheListedPrograms()
    {
        QCOMPARE(startCore(QFileInfo(listed).fileName()), 0);
        const QString listing = lab.inNs(lab.client, {"ss", "-Hlnu", "src", "127.0.0.1"});
        const auto port = QRegularExpression("127\\.0\\.0\\.1:(\\d+)").match(listing).captured(1);
        QVERIFY2(!port.isEmpty(), qPrintable(listing));
        const QString question = "\\022\\064\\001\\000\\000\\001\\000\\000\\000\\000\\000\\000"
                                 "\\001a\\004test\\000\\000\\001\\000\\001";
        const auto sendTo = [&](const QString& server) {
            return "sleep 0.6; printf '" + question + "' | socat -T2 - UDP:" + server + " | wc -c";
        };
        QCOMPARE(outputOf(run(listed, sendTo("127.0.0.1:" + port))), QString("0"));
        QCOMPARE(outputOf(run(other, sendTo("127.0.0.1:" + port))), QString("0"));
        QCOMPARE(outputOf(run(listed, sendTo("127.0.0.1:" + port), true)), QString("0")); // another user
        QVERIFY(outputOf(run(listed, sendTo("192.0.2.1:53"))).toInt() > 0);               // taken, and answered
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
