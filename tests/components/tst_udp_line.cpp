// UDP through the line, in network namespaces of the test's own: a program in the client namespace
// sends datagrams through pxcore (its loopback inbound's UDP ASSOCIATE), and pxcore carries them
// through the upstream: an independent SOCKS5 server that relays UDP (dante, with a system user
// the test makes and removes) for udp-over-tcp = false, the sandbox's gateway for true. Nothing
// goes direct.
#include "NetnsLab.h"
#include "PosixSockets.h"
#include "SandboxProcess.h"
#include "TestUsers.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using testing::Fd;
using testing::ipv4;
using testing::readExactly;
using Bytes = QByteArray;

// Runs `work` on a thread of its own inside the network namespace `ns`, and answers its result.
template <typename Work> auto inNamespace(const QString& ns, Work work) -> decltype(work())
{
    return std::async(std::launch::async,
                      [&] {
                          const int fd = open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
                          const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
                          if (fd >= 0)
                              close(fd);
                          return entered ? work() : decltype(work())();
                      })
        .get();
}

// A SOCKS5 client of pxcore's inbound on 127.0.0.1 (no authentication): one association, datagrams
// with their request header. Lives in the namespace of the thread that makes it.
class UdpClient
{
public:
    explicit UdpClient(uint16_t inbound) : control(SOCK_STREAM), udp(SOCK_DGRAM)
    {
        const sockaddr_in to = ipv4("127.0.0.1", inbound);
        char reply[10];
        if (::connect(control.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            send(control.fd, "\x05\x01\x00", 3, 0) != 3 || !readExactly(control.fd, reply, 2) ||
            send(control.fd, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0) != 10 ||
            !readExactly(control.fd, reply, 10) || reply[1] != 0)
            return;
        relay = ipv4("127.0.0.1", static_cast<uint16_t>(uint8_t(reply[8]) << 8 | uint8_t(reply[9])));
        ready = true;
    }

    // Sends `payload` to host:port and answers the payload of the first answer (empty when none came).
    Bytes exchange(const QByteArray& host, uint16_t port, const Bytes& payload)
    {
        if (!ready)
            return "no association";
        in_addr literal{};
        Bytes datagram("\x00\x00\x00", 3);
        if (inet_pton(AF_INET, host.constData(), &literal) == 1)
            datagram += '\x01' + Bytes(reinterpret_cast<const char*>(&literal), 4);
        else
            datagram += '\x03' + Bytes(1, char(host.size())) + host;
        datagram += char(port >> 8);
        datagram += char(port & 0xff);
        datagram += payload;
        // As UDP programs do, a datagram that got no answer is sent again (the test's UDP servers,
        // one process per peer, can miss one that comes while the last peer's is ending).
        Bytes answer(70000, 0);
        ssize_t got = -1;
        for (int attempt = 0; attempt < 3 && got < 0; ++attempt) {
            sendto(udp.fd,
                   datagram.constData(),
                   size_t(datagram.size()),
                   0,
                   reinterpret_cast<const sockaddr*>(&relay),
                   sizeof relay);
            got = recv(udp.fd, answer.data(), size_t(answer.size()), 0);
        }
        if (got < 10)
            return {};
        answer.resize(got);
        // The header names the destination as it was asked for.
        if (!answer.startsWith(datagram.left(datagram.size() - payload.size())))
            return "wrong header";
        return answer.mid(datagram.size() - payload.size());
    }

private:
    Fd control;
    Fd udp;
    sockaddr_in relay{};
    bool ready = false;
};

} // namespace

class TestUdpLine : public QObject
{
    Q_OBJECT

    testing::NetnsLab lab;
    testing::TestUsers users;
    std::unique_ptr<testing::SandboxProcess> sandbox;
    QString user;
    QProcess* dante = nullptr;
    QProcess* core = nullptr;
    static constexpr uint16_t inbound = 17990;

    QString writeConfig(const QString& name, const QString& socksLine)
    {
        const QString path = lab.files.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("[General]\nloglevel = error\ndns-server=192.0.2.1\n[Proxy]\nDirect = direct\n" +
                   socksLine.toUtf8() + "\n[Rule]\nIP-CIDR,203.0.113.3/32,Direct\nFINAL, Socks\n");
        return path;
    }

    // pxcore with its loopback inbound in the client namespace; the start code, or -1.
    int startCore(const QString& config)
    {
        core = lab.startIn(lab.client,
                           {QStringLiteral(BIN_DIR) + "/pxcore_driver", config},
                           {"PXCORE_CAPTURE=off", "PXCORE_LISTEN=127.0.0.1:" + QString::number(inbound)});
        QDeadlineTimer deadline(10000);
        while (!core->canReadLine() && !deadline.hasExpired())
            core->waitForReadyRead(100);
        const QString answer = QString::fromUtf8(core->readLine()).trimmed();
        return answer.startsWith("started ") ? answer.mid(8).toInt() : -1;
    }

    void stopCore()
    {
        if (!core)
            return;
        core->closeWriteChannel();
        core->waitForFinished(10000);
        core = nullptr;
    }

    Bytes exchange(const QByteArray& host, uint16_t port, const Bytes& payload)
    {
        return inNamespace(lab.client, [&] { return UdpClient(inbound).exchange(host, port, payload); });
    }

    QProcess* startDante()
    {
        QProcess* started = lab.startIn(
            lab.router, {"danted", "-f", lab.files.filePath("danted.conf"), "-p", lab.files.filePath("danted.pid")});
        for (int waited = 0; waited < 50; ++waited) {
            if (lab.inNs(lab.router, {"ss", "-ltn", "sport", "=", "1081"}).contains("1081"))
                return started;
            QThread::msleep(100);
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        const QString why = lab.setUp();
        if (lab.unavailable)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        if (QStandardPaths::findExecutable("danted", {"/usr/sbin", "/usr/bin"}).isEmpty())
            QFAIL("danted is missing: scripts/install-deps installs dante-server");

        // The destinations: one answers with the address it sees, one echoes.
        const QString responder = lab.files.filePath("udp-peer.sh");
        QFile script(responder);
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\nprintf 'peer %s\\n' \"$SOCAT_PEERADDR\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        lab.startIn(lab.web, {"socat", "UDP-LISTEN:7000,fork,reuseaddr", "EXEC:" + responder});
        lab.startIn(lab.web, {"socat", "UDP-LISTEN:7001,fork,reuseaddr", "PIPE"});

        // dante's username method checks a system user's password: one of the test's own.
        const QString madeUsers = users.setUp();
        QVERIFY2(madeUsers.isEmpty(), qPrintable(madeUsers));
        user = users.member;
        QVERIFY(lab.run({"chpasswd"}, (user + ":udp-secret\n").toUtf8()));
        QFile conf(lab.files.filePath("danted.conf"));
        conf.open(QIODevice::WriteOnly);
        conf.write("logoutput: " + lab.files.filePath("danted.log").toUtf8() +
                   "\ninternal: 192.0.2.1 port = 1081\nexternal: 203.0.113.1\nsocksmethod: username\n"
                   "clientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                   "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                   "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n");
        conf.close();
        dante = startDante();
        QVERIFY2(dante, "danted did not start");

        sandbox = std::make_unique<testing::SandboxProcess>(QStringLiteral(SANDBOX_PROGRAM),
                                                            QStringList{"ip", "netns", "exec", lab.router},
                                                            QStringList{"--listen", "192.0.2.1"});
        QVERIFY(sandbox->start());
    }

    void cleanup() { stopCore(); }

    void cleanupTestCase() { stopCore(); }

    void carriedThroughTheUpstream_data()
    {
        QTest::addColumn<bool>("overTcp");
        QTest::addColumn<QByteArray>("host");
        QTest::newRow("SOCKS5 UDP (dante), by address") << false << QByteArray("203.0.113.2");
        QTest::newRow("SOCKS5 UDP (dante), by name") << false << QByteArray("udp.test");
        QTest::newRow("over TCP (gateway), by address") << true << QByteArray("203.0.113.2");
        QTest::newRow("over TCP (gateway), by name") << true << QByteArray("udp.test");
    }

    void carriedThroughTheUpstream()
    {
        QFETCH(bool, overTcp);
        QFETCH(QByteArray, host);
        const QString socks =
            overTcp ? QStringLiteral("Socks = socks,192.0.2.1,%1,username = customer-demo01,"
                                     "password = Demo01pass,udp-over-tcp = true")
                          .arg(sandbox->gatewayPort)
                    : "Socks = socks,192.0.2.1,1081,username = " + user + ",password = udp-secret,udp-over-tcp = false";
        QCOMPARE(startCore(writeConfig("udp.conf", socks)), 0);
        const qint64 directBefore = lab.counted("udp");

        // The destination sees the upstream (the router), not the client.
        QCOMPARE(exchange(host, 7000, "hello"), Bytes("peer 203.0.113.1\n"));
        for (const int size : {1, 1400, 8000}) {
            const Bytes payload(size, 'u');
            QCOMPARE(exchange(host, 7001, payload), payload);
        }
        QCOMPARE(lab.counted("udp"), directBefore);
        QCOMPARE(lab.counted("outside"), 0);
    }

    // A bypassed destination goes straight, from the client.
    void bypassedDestinationsGoDirect()
    {
        QCOMPARE(startCore(writeConfig("udp.conf",
                                       "Socks = socks,192.0.2.1,1081,username = " + user +
                                           ",password = udp-secret,udp-over-tcp = false")),
                 0);
        lab.startIn(
            lab.web,
            {"socat", "UDP-LISTEN:7000,fork,reuseaddr,bind=203.0.113.3", "EXEC:" + lab.files.filePath("udp-peer.sh")});
        QTest::qWait(300);
        QCOMPARE(exchange("203.0.113.3", 7000, "x"), Bytes("peer 192.0.2.2\n"));
    }

    // microsocks relays TCP only: UDP is dropped, never sent direct, and TCP still goes through.
    void anUpstreamWithoutUdpDropsDatagrams()
    {
        QCOMPARE(startCore(writeConfig("tcp-only.conf",
                                       "Socks = socks,192.0.2.1,1080,username = u,password = p,udp-over-tcp = false")),
                 0);
        const qint64 directBefore = lab.counted("udp");
        QCOMPARE(exchange("203.0.113.2", 7000, "hello"), Bytes());
        QCOMPARE(lab.counted("udp"), directBefore);
        QCOMPARE(lab.inNs(lab.client,
                          {"curl",
                           "-s",
                           "--max-time",
                           "4",
                           "--socks5-hostname",
                           "127.0.0.1:" + QString::number(inbound),
                           "http://203.0.113.2/"})
                     .trimmed(),
                 QString("peer 203.0.113.1"));
    }

    // The association ends with its TCP connection: once dante restarts, the next datagram opens a
    // new one instead of going to a relay port that is no more.
    void aLostAssociationIsOpenedAgain()
    {
        QCOMPARE(startCore(writeConfig("udp.conf",
                                       "Socks = socks,192.0.2.1,1081,username = " + user +
                                           ",password = udp-secret,udp-over-tcp = false")),
                 0);
        // Its sockets stay in the client namespace whichever thread uses them.
        auto client = inNamespace(lab.client, [] { return std::make_unique<UdpClient>(inbound); });
        QVERIFY(client);
        QCOMPARE(client->exchange("203.0.113.2", 7001, "one"), Bytes("one"));
        // dante's own processes first (they hold the association), then dante itself.
        lab.run({"pkill", "-9", "-P", QString::number(dante->processId())});
        dante->kill();
        dante->waitForFinished(3000);
        dante = startDante();
        QVERIFY(dante);
        QTest::qWait(300);
        QCOMPARE(client->exchange("203.0.113.2", 7001, "two"), Bytes("two"));
    }
};

QTEST_GUILESS_MAIN(TestUdpLine)
#include "tst_udp_line.moc"
