// UDP through the line, in network namespaces of the test's own: a program in the client namespace
// sends datagrams through pxcore (its loopback inbound's UDP ASSOCIATE, or, with the capture, as an
// ordinary program configured for nothing), and pxcore carries them through the upstream: an
// independent SOCKS5 server that relays UDP (dante, with a system user the test makes and removes)
// for udp-over-tcp = false, the sandbox's gateway for true. Nothing goes direct.
#include "NetnsLab.h"
#include "PosixSockets.h"
#include "SandboxProcess.h"
#include "TestPaths.h"
#include "TestUsers.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <arpa/inet.h>
#include <cstring>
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

// What an ordinary program in the client namespace gets back for a datagram to address:port: the
// answer's payload, "wrong source" when it came from anywhere but that address and port, or empty
// when none came. Runs on a thread of its own in the namespace.
Bytes plainExchange(const QByteArray& address, uint16_t port, const Bytes& payload)
{
    sockaddr_storage to{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET, address.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return "bad address";
    }
    Fd socket(SOCK_DGRAM, to.ss_family);
    const timeval wait{1, 0};
    setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    Bytes answer(70000, 0);
    sockaddr_storage from{};
    ssize_t got = -1;
    // Sent again when no answer came, as UDP programs do (see UdpClient::exchange).
    for (int attempt = 0; attempt < 3 && got < 0; ++attempt) {
        sendto(socket.fd, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<const sockaddr*>(&to), length);
        socklen_t fromLength = sizeof from;
        got = recvfrom(socket.fd, answer.data(), size_t(answer.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    if (got < 0)
        return {};
    const bool sameSource =
        from.ss_family == to.ss_family &&
        (to.ss_family == AF_INET ? std::memcmp(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr, &v4->sin_addr, 4) == 0 &&
                                       reinterpret_cast<sockaddr_in*>(&from)->sin_port == v4->sin_port
                                 : std::memcmp(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, &v6->sin6_addr, 16) == 0 &&
                                       reinterpret_cast<sockaddr_in6*>(&from)->sin6_port == v6->sin6_port);
    if (!sameSource)
        return "wrong source";
    answer.resize(got);
    return answer;
}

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
                           {testing::binDir() + "/pxcore_driver", config},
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

    // pxcore capturing the client namespace's traffic (in-process, as root), with the file's TUN line.
    int startCapture(const QString& socksLine)
    {
        const QString path = lab.files.filePath("capture.conf");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("[General]\nloglevel = warning\nalways-fake-ip = *\ndns-server=192.0.2.1\n"
                   "tun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\n" +
                   socksLine.toUtf8() + "\n[Rule]\nIP-CIDR,203.0.113.3/32,Direct\nFINAL, Socks\n");
        file.close();
        core = lab.startIn(lab.client, {testing::binDir() + "/pxcore_driver", path}, {"PXCORE_CAPTURE=on"});
        QDeadlineTimer deadline(10000);
        while (!core->canReadLine() && !deadline.hasExpired())
            core->waitForReadyRead(100);
        const QString answer = QString::fromUtf8(core->readLine()).trimmed();
        return answer.startsWith("started ") ? answer.mid(8).toInt() : -1;
    }

    QString danteLine() const
    {
        return "Socks = socks,192.0.2.1,1081,username = " + user + ",password = udp-secret,udp-over-tcp = false";
    }

    QString gatewayLine() const
    {
        return QStringLiteral("Socks = socks,192.0.2.1,%1,username = customer-demo01,password = Demo01pass,"
                              "udp-over-tcp = true")
            .arg(sandbox->gatewayPort);
    }

    Bytes plain(const QByteArray& address, uint16_t port, const Bytes& payload)
    {
        return inNamespace(lab.client, [&] { return plainExchange(address, port, payload); });
    }

    // The fake address that the capture's DNS gives a name.
    QByteArray fakeAddressOf(const QString& name)
    {
        return lab.inNs(lab.client, {"getent", "ahostsv4", name}).section(' ', 0, 0).trimmed().toUtf8();
    }

    qint64 sentDirect() { return lab.counted("udp") + lab.counted("udp6"); }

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
        const QString responder = lab.udpPeerScript();
        for (const QString family : {"UDP", "UDP6"}) {
            const QString only = family == "UDP6" ? ",ipv6only=1" : "";
            lab.startIn(lab.web, {"socat", family + "-LISTEN:7000,fork,reuseaddr" + only, "EXEC:" + responder});
            lab.startIn(lab.web, {"socat", "-b", "65536", family + "-LISTEN:7001,fork,reuseaddr" + only, "PIPE"});
        }
        // Local services of the client's own, on loopback.
        lab.startIn(lab.client, {"socat", "UDP6-LISTEN:7001,bind=[::1],ipv6only=1,fork,reuseaddr", "PIPE"});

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
                   "external: 2001:db8:1::1\n"
                   "client pass { from: 0/0 to: 0/0 }\n"
                   "socks pass { from: 0/0 to: 0/0 command: connect udpassociate udpreply }\n");
        conf.close();
        dante = startDante();
        QVERIFY2(dante, "danted did not start");

        sandbox = std::make_unique<testing::SandboxProcess>(testing::sandboxProgram(),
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

    // The whole machine captured: an ordinary program's datagrams, by address and by a name's fake
    // address, IPv4 and IPv6, go through the upstream, and the answers come back from the address
    // they were sent to. Loopback stays local.
    void capturedDatagramsGoThroughTheUpstream_data()
    {
        QTest::addColumn<bool>("overTcp");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("upstreamSeenAs");
        const QByteArray router4 = "203.0.113.1";
        const QByteArray router6 = "[2001:0db8:0001:0000:0000:0000:0000:0001]";
        for (const bool overTcp : {false, true}) {
            const char* upstream = overTcp ? "over TCP (gateway)" : "SOCKS5 UDP (dante)";
            QTest::addRow("%s, IPv4 address", upstream) << overTcp << QByteArray("203.0.113.2") << router4;
            QTest::addRow("%s, name", upstream) << overTcp << QByteArray("udp.test") << router4;
            QTest::addRow("%s, IPv6 address", upstream) << overTcp << QByteArray("2001:db8:1::2") << router6;
        }
    }

    void capturedDatagramsGoThroughTheUpstream()
    {
        QFETCH(bool, overTcp);
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, upstreamSeenAs);
        QCOMPARE(startCapture(overTcp ? gatewayLine() : danteLine()), 0);
        const QByteArray address = host.endsWith(".test") ? fakeAddressOf(host) : host;
        if (host.endsWith(".test"))
            QVERIFY2(address.startsWith("198.1"), address.constData());
        const qint64 directBefore = sentDirect();

        QCOMPARE(plain(address, 7000, "hello"), "peer " + upstreamSeenAs + "\n");
        // The largest datagram that one packet of the device carries fits in a capsule; SOCKS5 UDP
        // adds its header to it, which an IPv4 relay cannot send.
        QList<int> sizes{1, 1400, 8000};
        if (overTcp)
            sizes << (address.contains(':') ? 65535 - 40 - 8 : 65535 - 20 - 8);
        for (const int size : sizes) {
            const Bytes payload(size, 'u');
            QCOMPARE(plain(address, 7001, payload), payload);
        }
        QCOMPARE(plain("::1", 7001, "local"), Bytes("local"));
        QCOMPARE(sentDirect(), directBefore);
        QCOMPARE(lab.counted("outside"), 0);
        QCOMPARE(lab.counted("outside6"), 0);
    }

    // Answers come in through the TUN device from addresses that the main table routes by the
    // link: a strict reverse-path filter (as some distributions set) still lets them in.
    void aStrictReversePathFilterLetsAnswersIn()
    {
        const QStringList sysctl{"ip", "netns", "exec", lab.client, "sysctl", "-qw"};
        QVERIFY(lab.run(sysctl + QStringList{"net.ipv4.conf.all.rp_filter=1"}));
        const auto loose = qScopeGuard([&] { lab.run(sysctl + QStringList{"net.ipv4.conf.all.rp_filter=0"}); });
        QCOMPARE(startCapture(danteLine()), 0);
        QCOMPARE(plain("203.0.113.2", 7001, "strict"), Bytes("strict"));
    }

    // A bypassed destination goes straight, from the client, with the capture too.
    void capturedBypassesGoDirect()
    {
        QCOMPARE(startCapture(danteLine()), 0);
        lab.startIn(lab.web,
                    {"socat", "UDP-LISTEN:7002,fork,reuseaddr,bind=203.0.113.3", "EXEC:" + lab.files.filePath("udp-peer.sh")});
        QTest::qWait(300);
        QCOMPARE(plain("203.0.113.3", 7002, "x"), Bytes("peer 192.0.2.2\n"));
        // And UDP to the client's own address stays on the machine.
        lab.startIn(lab.client, {"socat", "UDP-LISTEN:7003,bind=192.0.2.2,fork,reuseaddr", "PIPE"});
        QTest::qWait(300);
        QCOMPARE(plain("192.0.2.2", 7003, "own"), Bytes("own"));
    }

    // A persistent device that has the line's name already is not joined (it would outlive the
    // engine): the start goes on, UDP is refused, and that device is left as it was.
    void aDeviceOfTheNameInTheWayLeavesUdpRefused()
    {
        QVERIFY(lab.run({"ip", "-n", lab.client, "tuntap", "add", "dev", "netvane", "mode", "tun"}));
        const auto remove = qScopeGuard([&] { lab.run({"ip", "-n", lab.client, "link", "delete", "netvane"}); });
        const QString before = lab.networkState();
        QCOMPARE(startCapture(danteLine()), 0);
        const qint64 directBefore = sentDirect();
        QCOMPARE(plain("203.0.113.2", 7001, "refused"), Bytes());
        QCOMPARE(sentDirect(), directBefore);
        stopCore();
        QCOMPARE(lab.networkState(), before);
    }

    // Should the device go while the capture holds (deleted by hand), what was marked for it is
    // dropped, not sent by the link.
    void withoutTheDeviceNothingLeaves()
    {
        QCOMPARE(startCapture(danteLine()), 0);
        QCOMPARE(plain("203.0.113.2", 7001, "before"), Bytes("before"));
        QVERIFY(lab.run({"ip", "-n", lab.client, "link", "delete", "netvane"}));
        const qint64 directBefore = sentDirect();
        QCOMPARE(plain("203.0.113.2", 7001, "after"), Bytes());
        QCOMPARE(plain("2001:db8:1::2", 7001, "after"), Bytes());
        QCOMPARE(sentDirect(), directBefore);
    }

    // With the upstream gone no datagram leaves the client, whether its flow was open before or is
    // new, and neither once the line counts as failed.
    void nothingLeavesWithTheUpstreamGone()
    {
        QCOMPARE(startCapture(danteLine()), 0);
        QCOMPARE(plain("203.0.113.2", 7001, "before"), Bytes("before"));
        const qint64 directBefore = sentDirect();
        lab.run({"pkill", "-9", "-P", QString::number(dante->processId())});
        dante->kill();
        dante->waitForFinished(3000);
        const auto restart = qScopeGuard([&] { dante = startDante(); });
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(plain("203.0.113.2", 7001, "after"), Bytes());
            QCOMPARE(plain("2001:db8:1::2", 7001, "after"), Bytes());
            QCOMPARE(plain("203.0.113.2", 7000, "new flow"), Bytes());
            QTest::qWait(3000); // the line fails meanwhile
        }
        QCOMPARE(sentDirect(), directBefore);
        QCOMPARE(lab.counted("outside"), 0);
    }

    // 10,000 flows, each from a socket of its own, through the capture: the engine's table stays
    // bounded (its oldest flows go), no descriptor stays behind, nothing goes direct, and the line
    // still carries the next datagram.
    void tenThousandFlowsLeaveNoDescriptorBehind()
    {
        QCOMPARE(startCapture(gatewayLine()), 0);
        const QString descriptors = QStringLiteral("/proc/%1/fd").arg(core->processId());
        const auto open = [&] { return QDir(descriptors).entryList(QDir::Files | QDir::System).size(); };
        QCOMPARE(plain("203.0.113.2", 7001, "first"), Bytes("first"));
        const qsizetype before = open();
        const qint64 directBefore = sentDirect();
        const int sent = inNamespace(lab.client, [] {
            int count = 0;
            const sockaddr_in to = ipv4("203.0.113.2", 7999); // nothing listens: no answers to wait for
            for (int flow = 0; flow < 10000; ++flow) {
                Fd socket(SOCK_DGRAM);
                count += sendto(socket.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
            }
            return count;
        });
        QCOMPARE(sent, 10000);
        // One stream to the gateway a flow, 1,024 flows at most.
        QTest::qWait(3000);
        const qsizetype during = open();
        QVERIFY2(during <= before + 1024 + 16, qPrintable(QString::number(during)));
        QCOMPARE(plain("203.0.113.2", 7001, "still"), Bytes("still"));
        QCOMPARE(sentDirect(), directBefore);
        qInfo("descriptors: %lld with one flow, %lld after 10,000", qlonglong(before), qlonglong(during));
        // Stopped and started again, with one flow: as many as at first.
        const auto ask = [&](const char* request) {
            core->write(request);
            core->waitForReadyRead(10000);
            return core->readLine().trimmed();
        };
        QCOMPARE(ask("stop\n"), QByteArray("stopped 1"));
        QCOMPARE(ask("start\n"), QByteArray("started 0"));
        QCOMPARE(plain("203.0.113.2", 7001, "again"), Bytes("again"));
        QTRY_VERIFY2_WITH_TIMEOUT(open() <= before + 2, qPrintable(QString::number(open())), 5000);
    }
};

QTEST_GUILESS_MAIN(TestUdpLine)
#include "tst_udp_line.moc"
