// pxcore-engine, the capture's privileged helper, against the users of the machine, in network
// namespaces of the test's own and with local users that the test makes: who may start it, what its
// threads hold, a parent that is gone, and the capture's listeners and relays under attack by other
// local programs.
#include "CoreDriver.h"
#include "PosixSockets.h"
#include "TestPaths.h"

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

QString writeConfig(const QString& path, const QString& upstream)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("[General]\nloglevel = error\nalways-fake-ip = *\ndns-server=192.0.2.1\n"
               "tun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\nSocks = socks," +
               upstream.toUtf8() +
               ",username = u,password = p,udp-over-tcp = false\n"
               "[Rule]\nDOMAIN-KEYWORD,direct.test,Direct\nFINAL, Socks\n");
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
    return path;
}

// A DNS question for "a.test" (type A), as printf writes it; over TCP with its two-byte length.
constexpr const char* dnsQuestion =
    "\\022\\064\\001\\000\\000\\001\\000\\000\\000\\000\\000\\000\\001a\\004test\\000\\000\\001\\000\\001";

// The capabilities (effective, permitted) of each thread of a process.
QList<QPair<quint64, quint64>> threadCapabilities(pid_t pid)
{
    QList<QPair<quint64, quint64>> threads;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks + "/" + task + "/status");
        if (!status.open(QIODevice::ReadOnly))
            continue;
        quint64 effective = ~0ull;
        quint64 permitted = ~0ull;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("CapEff:"))
                effective = line.mid(7).trimmed().toULongLong(nullptr, 16);
            else if (line.startsWith("CapPrm:"))
                permitted = line.mid(7).trimmed().toULongLong(nullptr, 16);
        }
        threads.append({effective, permitted});
    }
    return threads;
}

} // namespace

class TestCaptureHelper : public QObject
{
    Q_OBJECT

    testing::NetnsLab lab;
    QString config;
    testing::CoreDriver core{lab, testing::binDir()};
    testing::TestUsers& users = core.users;

    // The ports the capture's listeners took on 127.0.0.1 in the client namespace (the lab's own
    // servers run elsewhere).
    QStringList listenerPorts(const QString& protocol)
    {
        QStringList ports;
        const QString listing = lab.inNs(lab.client, {"ss", "-Hln" + protocol, "src", "127.0.0.1"});
        for (const auto& match : QRegularExpression("127\\.0\\.0\\.1:(\\d+)").globalMatch(listing))
            ports << match.captured(1);
        return ports;
    }

    // Whether a DNS question sent straight to a port on 127.0.0.1 in the client namespace, as the
    // given user, gets any answer.
    bool dnsAnswersDirectly(const QString& user, const QString& port, bool overTcp)
    {
        const QString question = overTcp ? QString("\\000\\030") + dnsQuestion : QString(dnsQuestion);
        const QString target = (overTcp ? "TCP:127.0.0.1:" : "UDP:127.0.0.1:") + port;
        const QString script = "printf '" + question + "' | socat -T2 - " + target + " | wc -c";
        return lab.inNs(lab.client, testing::TestUsers::as(user, {"sh", "-c", script})).trimmed().toInt() > 0;
    }

private slots:
    void initTestCase()
    {
        const QString why = lab.setUp();
        if (lab.unavailable)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        config = writeConfig(lab.files.filePath("config.conf"), "192.0.2.1,1080");
        const QString made = users.setUp();
        QVERIFY2(made.isEmpty(), qPrintable(made));
    }

    void cleanup() { core.end(); }

    // Installed as scripts/run installs it: root's, the group's to run, nobody else's; the user who
    // builds it cannot change it; it holds CAP_NET_ADMIN and nothing else.
    void theHelperIsInstalledForItsGroupOnly()
    {
        const QString top = lab.files.filePath("installed");
        const QString engine = top + "/bin/pxcore-engine";
        QVERIFY(QDir().mkpath(top + "/bin"));
        chmod(lab.files.path().toLocal8Bit().constData(), 0755);
        for (const QString& folder : {top, top + "/bin"}) {
            chmod(folder.toLocal8Bit().constData(), 0755);
            QVERIFY(lab.run({"chown", users.member, folder}));
        }
        QVERIFY(QFile::copy(testing::binDir() + "/pxcore-engine", engine));
        QVERIFY(lab.run({"chown", users.member, engine}));
        // install-deps makes the group and puts the user in it; then the grant, twice (the second finds it done).
        const QString group = users.group + "i";
        const auto removeGroup = qScopeGuard([&] { lab.run({"groupdel", group}); });
        const QString common = testing::sourcePath("scripts/common.sh");
        QVERIFY2(lab.run({"env",
                          "NETVANE_CAPTURE_GROUP=" + group,
                          "bash",
                          "-c",
                          "source \"$0\" && netvane_capture_group \"$1\" && id -nG \"$1\" | grep -qw \"$2\"",
                          common,
                          users.stranger,
                          group}),
                 qPrintable(lab.lastError));
        for (int round = 0; round < 2; ++round) {
            QVERIFY2(lab.run({"env",
                              "NETVANE_CAPTURE_GROUP=" + users.group,
                              "bash",
                              "-c",
                              "source \"$0\" && netvane_grant_capture \"$1\"",
                              common,
                              top}),
                     qPrintable(lab.lastError));
            struct stat status
            {
            };
            QCOMPARE(stat(engine.toLocal8Bit().constData(), &status), 0);
            QCOMPARE(status.st_uid, 0u);
            QCOMPARE(QFileInfo(engine).group(), users.group);
            QCOMPARE(status.st_mode & 07777, 0750u);
            QProcess getcap;
            getcap.start("getcap", {engine});
            getcap.waitForFinished();
            QCOMPARE(QString::fromUtf8(getcap.readAllStandardOutput()).section(' ', 1).trimmed(),
                     QString("cap_net_admin=ep"));
        }
        // A member may run it (it then refuses to serve anyone but pxcore); anyone else may not.
        QProcess member;
        member.start("setpriv", testing::TestUsers::as(users.member, {engine, "/none"}).mid(1));
        member.waitForFinished(5000);
        QCOMPARE(member.exitCode(), 2);
        QVERIFY(QString::fromUtf8(member.readAllStandardError()).contains("started by pxcore only"));
        QProcess stranger;
        stranger.start("setpriv", testing::TestUsers::as(users.stranger, {engine, "/none"}).mid(1));
        stranger.waitForFinished(5000);
        QVERIFY(stranger.exitCode() != 2);
        QVERIFY(QString::fromUtf8(stranger.readAllStandardError()).contains("Permission denied"));
        // The member owns the folder, not the file: no chmod, no new capability.
        QVERIFY(!lab.run(testing::TestUsers::as(users.member, {"chmod", "0755", engine})));
        QVERIFY(!lab.run(testing::TestUsers::as(users.member, {"setcap", "cap_net_admin+ep", engine})));
        QCOMPARE(QFileInfo(engine).permissions() & QFile::ExeOther, QFile::Permissions());
    }

    // Only one thread of the helper holds CAP_NET_ADMIN; the ones that read DNS questions, SOCKS
    // replies and relayed bytes hold nothing, and the engine still marks its own sockets.
    void onlyOneThreadOfTheHelperHoldsTheCapability()
    {
        QCOMPARE(core.start({config}, true, true, false), 0);
        QCOMPARE(lab.fetch("proxied.test"), QString("peer 203.0.113.1"));
        QCOMPARE(lab.fetch("direct.test"), QString("peer 192.0.2.2")); // looked up from a marked socket
        const pid_t helper = core.helperPid();
        QVERIFY(helper > 0);
        const auto threads = threadCapabilities(helper);
        QVERIFY2(threads.size() >= 2, qPrintable(QString::number(threads.size())));
        constexpr quint64 netAdmin = 1ull << 12;
        int privileged = 0;
        for (const auto& [effective, permitted] : threads) {
            if (effective == netAdmin && permitted == netAdmin)
                ++privileged;
            else
                QCOMPARE((QPair<quint64, quint64>{effective, permitted}), (QPair<quint64, quint64>{0, 0}));
        }
        QCOMPARE(privileged, 1);
    }

    // Its parent ends the moment it started the helper: the helper does not stay to serve.
    void aHelperWhoseParentEndedAtOnceEnds()
    {
        const QString before = lab.networkState();
        const int netns = open(("/run/netns/" + lab.client).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(netns >= 0);
        int report[2];
        QCOMPARE(pipe2(report, O_CLOEXEC), 0);
        const QByteArray program = (testing::binDir() + "/pxcore-engine").toLocal8Bit();
        const QByteArray path = config.toLocal8Bit();
        const pid_t parent = fork();
        if (parent == 0) {
            // The parent: makes the socket pair, starts the helper and ends; a child of its own keeps
            // the other end open, as a program that is still there would.
            int pair[2];
            if (setns(netns, CLONE_NEWNET) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                _exit(1);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
            char* argv[] = {const_cast<char*>("pxcore-engine"), const_cast<char*>(path.constData()), nullptr};
            pid_t helper = 0;
            if (posix_spawn(&helper, program.constData(), &actions, nullptr, argv, environ) != 0)
                _exit(1);
            const pid_t keeper = fork();
            if (keeper == 0) {
                sleep(20);
                _exit(0);
            }
            const pid_t pids[2] = {helper, keeper};
            (void)!write(report[1], pids, sizeof pids);
            _exit(0);
        }
        close(report[1]);
        close(netns);
        pid_t pids[2] = {0, 0};
        const bool reported = read(report[0], pids, sizeof pids) == sizeof pids;
        close(report[0]);
        waitpid(parent, nullptr, 0);
        QVERIFY(reported);
        const auto endKeeper = qScopeGuard([&] { kill(pids[1], SIGKILL); });
        // Gone, or a zombie that its new parent has not reaped yet.
        const auto running = [&] {
            waitpid(pids[0], nullptr, WNOHANG); // when this process became its parent
            QFile status(QStringLiteral("/proc/%1/status").arg(pids[0]));
            return status.open(QIODevice::ReadOnly) && !status.readAll().contains("State:\tZ");
        };
        QDeadlineTimer deadline(8000);
        while (running() && !deadline.hasExpired())
            QTest::qWait(100);
        const bool stayed = running();
        if (stayed)
            kill(pids[0], SIGKILL);
        QVERIFY2(!stayed, "the helper went on without the program that started it");
        QTRY_COMPARE_WITH_TIMEOUT(lab.networkState(), before, 3000);
    }

    // Neither the DNS listener nor the transparent one answers a program that reaches them directly.
    void theListenersTakeOnlyWhatTheCaptureSendsThem()
    {
        QCOMPARE(core.start({config}, false, true, false), 0);
        const QStringList udp = listenerPorts("u");
        QCOMPARE(udp.size(), 1);
        QVERIFY(!dnsAnswersDirectly(users.stranger, udp.first(), false));
        QVERIFY(!dnsAnswersDirectly(users.stranger, udp.first(), true));
        // Sent to port 53 of the lab's server, the same question is taken and answered.
        const QString script = QString("printf '") + dnsQuestion + "' | socat -T2 - UDP:192.0.2.1:53 | wc -c";
        QVERIFY(lab.inNs(lab.client, testing::TestUsers::as(users.stranger, {"sh", "-c", script})).trimmed().toInt() >
                0);
        QCOMPARE(lab.fetch("proxied.test"), QString("peer 203.0.113.1"));
    }

    // Thousands of DNS-over-TCP sessions held open by another program: the captured connections go on,
    // and the sessions are cut within seconds.
    void dnsOverTcpCannotCrowdOutTheCapturedConnections()
    {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 2400)
            QSKIP("the descriptor limit is too low for 2,100 sessions");
        QCOMPARE(core.start({config}, false, true, false), 0);
        std::vector<int> sessions;
        QString failure;
        const auto closeAll = qScopeGuard([&] {
            for (const int session : sessions)
                close(session);
        });
        // From a thread in the client namespace (the namespace is a thread's own).
        std::thread opener([&] {
            const int netns = open(("/run/netns/" + lab.client).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
            if (netns < 0 || setns(netns, CLONE_NEWNET) != 0) {
                failure = QString("entering the client namespace: %1").arg(strerror(errno));
                return;
            }
            close(netns);
            const sockaddr_in server = testing::ipv4("192.0.2.1", 53);
            for (int i = 0; i < 2100 && failure.isEmpty(); ++i) {
                const int session = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (session < 0) {
                    failure = QString("socket %1: %2").arg(i).arg(strerror(errno));
                    break;
                }
                sessions.push_back(session);
                const int error =
                    testing::connectWithin(session, reinterpret_cast<const sockaddr*>(&server), sizeof server, 5000);
                // A reset is a session past the budget, refused as soon as it was taken.
                if (error != 0 && error != ECONNRESET)
                    failure = QString("session %1: %2").arg(i).arg(strerror(error));
            }
        });
        opener.join();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(sessions.size(), size_t(2100));
        QCOMPARE(lab.fetch("proxied.test"), QString("peer 203.0.113.1"));
        QCOMPARE(lab.fetch("direct.test"), QString("peer 192.0.2.2"));
        // Idle sessions end within a few seconds: each then reads its end.
        QTest::qWait(4500);
        int ended = 0;
        for (const int session : sessions) {
            pollfd readable{session, POLLIN, 0};
            char byte = 0;
            ended += poll(&readable, 1, 0) == 1 && recv(session, &byte, 1, MSG_DONTWAIT) <= 0 ? 1 : 0;
        }
        QCOMPARE(ended, 2100);
    }

    // An upstream on the machine itself: its own connections are captured as well, and a relay that
    // would only come back through the line is refused, so that one connection makes one upstream
    // connection at most, not a chain of them.
    void aRelayNeverComesBackThroughTheLine()
    {
        lab.startIn(lab.client, {"microsocks", "-i", "192.0.2.2", "-p", "1081", "-u", "u", "-P", "p"});
        QTRY_VERIFY(lab.inNs(lab.client, {"ss", "-Hltn", "sport", "=", "1081"}).contains("1081"));
        const QString local = writeConfig(lab.files.filePath("local.conf"), "192.0.2.2,1081");
        const QByteArray counter = "table inet nvupstream {\n  chain out {\n"
                                   "    type filter hook output priority 20; policy accept;\n"
                                   "    ip daddr 192.0.2.2 tcp dport 1081 ct state new counter\n  }\n}\n";
        QVERIFY(lab.run({"ip", "netns", "exec", lab.client, "nft", "-f", "-"}, counter));
        const auto removeCounter = qScopeGuard([&] {
            lab.run({"ip", "netns", "exec", lab.client, "nft", "delete", "table", "inet", "nvupstream"});
        });
        QCOMPARE(core.start({local}, false, true, false), 0);

        QCOMPARE(lab.fetch("loop.test"), QString());   // by name: the upstream asks our DNS, then connects
        QCOMPARE(lab.fetch("203.0.113.2"), QString()); // by address
        for (const QString& port : listenerPorts("t"))
            QCOMPARE(lab.fetch("192.0.2.2:" + port), QString()); // the engine's own listeners
        const QString listing = lab.inNs(lab.client, {"nft", "list", "table", "inet", "nvupstream"});
        const auto match = QRegularExpression("counter packets (\\d+)").match(listing);
        QVERIFY(match.hasMatch());
        // Two relays, and the engine's checks of its upstream once a second.
        QVERIFY2(match.captured(1).toInt() < 20, qPrintable(listing));
        QCOMPARE(lab.fetch("direct.test"), QString("peer 192.0.2.2"));
        QCOMPARE(lab.counted("outside"), 0);
    }
};

QTEST_GUILESS_MAIN(TestCaptureHelper)
#include "tst_capture_helper.moc"
