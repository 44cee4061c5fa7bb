// The gateway's UDP: SOCKS5 UDP ASSOCIATE and UDP in the TCP connection (RFC 9298 over HTTP/1.1),
// against a UDP echo server on loopback, with the bytes counted as for CONNECT.
#include "ConnectUdp.h"
#include "Gateway.h"
#include "PosixSockets.h"

#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

using testing::Fd;
using testing::loopback;
using testing::portOf;
using Bytes = std::vector<uint8_t>;

// Turns hex digits into raw bytes, so a packet can be written as it appears on the wire: "0502"
// becomes the two bytes 05 and 02.
Bytes hex(const char* text)
{
    const QByteArray raw = QByteArray::fromHex(text);
    return {raw.begin(), raw.end()};
}

// The left side is taken by value, so the caller's bytes stay as they were and chains such as
// header + port + payload can be built in one expression.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The port in network order, high byte first: 8080 is 0x1f90 and gives 1f, 90.
Bytes portBytes(uint16_t port)
{
    return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
}

// The buffer is larger than the largest UDP payload over IPv4, so no datagram is cut. A failed
// recv and a datagram of no bytes both give empty Bytes. Tests that expect silence compare with
// Bytes(), while relayed answers hold at least their 10-byte header and cannot be confused with
// it.
Bytes receiveDatagram(const Fd& socket)
{
    Bytes bytes(70000);
    const ssize_t got = ::recv(socket.fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

bool sendAll(int fd, const Bytes& bytes)
{
    return testing::sendAll(fd, bytes.data(), bytes.size());
}

// Returns all the bytes asked for or none: a stream that ends or fails early gives empty Bytes,
// never a part.
Bytes receiveExactly(int fd, size_t size)
{
    Bytes bytes(size);
    return testing::readExactly(fd, bytes.data(), size) ? bytes : Bytes{};
}

// Echoes each datagram to its sender, on 127.0.0.1, until destroyed.
class UdpEcho
{
public:
    // The socket is bound and its port read before the thread starts, so the port is valid as soon
    // as the constructor returns. Binding to port 0 lets the system choose a free one.
    UdpEcho() : socket(SOCK_DGRAM)
    {
        const sockaddr_in address = loopback(0);
        bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        port = portOf(socket.fd);
        thread = std::thread([this] {
            Bytes buffer(70000);
            while (!done) {
                // The 50 ms limit is what lets the loop look at done again; a plain blocking
                // recvfrom would leave the destructor waiting in join() when no datagram comes.
                pollfd ready{socket.fd, POLLIN, 0};
                if (poll(&ready, 1, 50) <= 0)
                    continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got =
                    recvfrom(socket.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                // Zero counts as success here: an empty datagram is a real one, and it has to be
                // echoed too.
                if (got >= 0)
                    sendto(socket.fd,
                           buffer.data(),
                           static_cast<size_t>(got),
                           0,
                           reinterpret_cast<sockaddr*>(&from),
                           length);
            }
        });
    }
    ~UdpEcho()
    {
        // The flag must be set before join(), or the loop would not end. The socket is a member
        // and outlives this body, so the thread never polls a descriptor that is already closed.
        done = true;
        thread.join();
    }

    uint16_t port = 0;

private:
    Fd socket;
    // Written by the destroying thread and read by the echo thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread thread;
};

} // namespace

class TestGatewayUdp : public QObject
{
    Q_OBJECT

    std::mutex billMutex;
    // Total of bytes counted over all tests, guarded by billMutex like allowance. It is not reset
    // between tests, so each one compares with the value it noted beforehand.
    int64_t billed = 0;
    // 1 GiB, far more than the tests transfer, so traffic runs out only in the last test, which
    // lowers this.
    int64_t allowance = 1 << 30;
    // Declared after the mutex and the counters that its callback uses: members are destroyed in
    // reverse order, so the gateway goes first.
    std::unique_ptr<sandbox::Gateway> gateway;
    uint16_t port = 0;
    UdpEcho echo;

    int64_t billedSoFar()
    {
        std::lock_guard lock(billMutex);
        return billed;
    }

    // Greeting, credentials and a request on a new TCP connection; the reply's bytes (empty when refused earlier).
    Bytes socksRequest(Fd& tcp, const Bytes& request, const char* password = "p")
    {
        // The caller owns the TCP socket and must keep it, because an association lives only as
        // long as this connection.
        const sockaddr_in to = loopback(port);
        if (::connect(tcp.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            return {};
        const std::string secret = password;
        // Layout: version 1, user name length 1, the name "u", password length, password. The
        // length is a single byte, so a password here can have at most 255 characters.
        const Bytes credentials =
            Bytes{0x01, 0x01, 'u', static_cast<uint8_t>(secret.size())} + Bytes(secret.begin(), secret.end());
        // The || chain stops at the first step that fails, so nothing is sent before the previous
        // answer has matched. 050102 offers user name and password as the one method, 0502 accepts
        // it, and 0100 accepts the credentials.
        if (!sendAll(tcp.fd, hex("050102")) || receiveExactly(tcp.fd, 2) != hex("0502") ||
            !sendAll(tcp.fd, credentials) || receiveExactly(tcp.fd, 2) != hex("0100") || !sendAll(tcp.fd, request))
            return {};
        // A reply with an IPv4 address has 10 bytes: 4 of head, 4 of address, 2 of port.
        return receiveExactly(tcp.fd, 10);
    }

    // An association: its relay's port, or 0.
    uint16_t associate(Fd& tcp)
    {
        // Command 3 is UDP ASSOCIATE. The address and port are all zero because the client does
        // not say in advance where its datagrams will come from.
        const Bytes reply = socksRequest(tcp, hex("05030001000000000000"));
        // The size is tested first, since a refused request gives empty Bytes and the indexing
        // after it would run past the end. Byte 1 is the reply code, 0 for success; bytes 4 to 7
        // must be 127.0.0.1.
        if (reply.size() != 10 || reply[1] != 0 || Bytes(reply.begin() + 4, reply.begin() + 8) != hex("7f000001"))
            return 0;
        // High byte first: 1f, 90 gives 0x1f90, which is 8080.
        return static_cast<uint16_t>(reply[8] << 8 | reply[9]);
    }

    // True only when the system took the whole datagram; it says nothing about delivery.
    static bool sendTo(Fd& udp, uint16_t port, const Bytes& datagram)
    {
        const sockaddr_in to = loopback(port);
        return sendto(udp.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram.size());
    }

    Bytes toEcho() const { return hex("000000017f000001") + portBytes(echo.port); }

private slots:
    void initTestCase()
    {
        // The bytes are added before the comparison, so the amount that crosses the allowance is
        // still counted although the callback returns false. An unknown account is refused without
        // counting.
        gateway = std::make_unique<sandbox::Gateway>([this](const QString& account, int64_t bytes) {
            std::lock_guard lock(billMutex);
            if (account != "acct")
                return false;
            billed += bytes;
            return billed <= allowance;
        });
        // Port 0 asks for any free port; the one chosen is returned, and 0 means failure with the
        // reason in error.
        std::string error;
        port = gateway->listen(
            "127.0.0.1",
            0,
            [](const std::string& user, const std::string& password) -> std::optional<sandbox::Gateway::Grant> {
                if (user == "u" && password == "p")
                    return sandbox::Gateway::Grant{"acct"};
                return std::nullopt;
            },
            &error);
        QVERIFY2(port != 0, error.c_str());
        gateway->start();
    }

    void associationCarriesDatagramsBothWays_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("small") << 5;
        QTest::newRow("empty") << 0;
        // The 10-byte header travels in the same datagram, so the payload is 65497. With the
        // header that makes 65507, which is 65535 less 20 bytes of IP header and 8 of UDP header.
        QTest::newRow("65,507 bytes, the most IPv4 carries") << 65507 - 10;
    }

    void associationCarriesDatagramsBothWays()
    {
        QFETCH(int, size);
        Fd tcp(SOCK_STREAM);
        const uint16_t relay = associate(tcp);
        QVERIFY(relay != 0);
        Fd udp(SOCK_DGRAM);
        const Bytes payload(static_cast<size_t>(size), 0xa5);
        const int64_t before = billedSoFar();
        QVERIFY(sendTo(udp, relay, toEcho() + payload));
        const Bytes answer = receiveDatagram(udp);
        // The answer's header names the echo server as the sender.
        QCOMPARE(answer, toEcho() + payload);
        // Retried, because the answer can arrive before its bytes are counted. Only payload
        // counts, once each way: 5 bytes sent and echoed make 10, without the headers.
        QTRY_COMPARE(billedSoFar() - before, int64_t(2 * size));
    }

    void badDatagramsAreDropped()
    {
        Fd tcp(SOCK_STREAM);
        const uint16_t relay = associate(tcp);
        QVERIFY(relay != 0);
        Fd udp(SOCK_DGRAM);
        QVERIFY(sendTo(udp, relay, toEcho() + hex("01")));
        // This first exchange makes the client's port known to the relay; the stranger's datagram
        // further down depends on it.
        QCOMPARE(receiveDatagram(udp), toEcho() + hex("01"));

        QVERIFY(sendTo(udp, relay, hex("000001017f000001") + portBytes(echo.port) + hex("02"))); // a fragment
        QVERIFY(sendTo(udp, relay, hex("0000000a7f000001") + portBytes(echo.port) + hex("03"))); // address type 10
        QVERIFY(sendTo(udp, relay, hex("0000")));                                                // short
        QVERIFY(sendTo(udp, relay, hex("000000037f")));                                          // name cut
        Fd stranger(SOCK_DGRAM); // another port of the same address, once the client's is known
        QVERIFY(sendTo(stranger, relay, toEcho() + hex("04")));
        // A valid datagram after the bad ones replaces a wait for silence: had one of them been
        // relayed, its echo would be read here instead of 05.
        QVERIFY(sendTo(udp, relay, toEcho() + hex("05")));
        QCOMPARE(receiveDatagram(udp), toEcho() + hex("05"));
        QCOMPARE(receiveDatagram(stranger), Bytes());
    }

    void associationEndsWithItsConnection()
    {
        uint16_t relay = 0;
        // Declared outside the inner block, so the datagram sent after the TCP connection closes
        // comes from the same client port as before. Only the closed connection can then explain
        // the silence.
        Fd udp(SOCK_DGRAM);
        {
            Fd tcp(SOCK_STREAM);
            relay = associate(tcp);
            QVERIFY(relay != 0);
            QVERIFY(sendTo(udp, relay, toEcho() + hex("01")));
            QCOMPARE(receiveDatagram(udp), toEcho() + hex("01"));
        }
        // Gives the gateway time to notice the closed connection.
        QTest::qWait(200);
        sendTo(udp, relay, toEcho() + hex("02"));
        QCOMPARE(receiveDatagram(udp), Bytes());
    }

    void refusals()
    {
        Fd wrongPassword(SOCK_STREAM);
        QCOMPARE(socksRequest(wrongPassword, hex("05030001000000000000"), "x"), Bytes());
        // Command 2 is BIND, and reply code 7 means that the command is not supported. at(1)
        // throws if the reply is empty instead of reading past its end.
        Fd bind(SOCK_STREAM);
        QCOMPARE(int(socksRequest(bind, hex("05020001000000000000")).at(1)), 7);
    }

    void connectUdpCarriesDatagrams()
    {
        Fd tcp(SOCK_STREAM);
        const sockaddr_in to = loopback(port);
        QCOMPARE(::connect(tcp.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        const auto request = connectudp::encodeRequest("127.0.0.1", "127.0.0.1", echo.port, {"u", "p"});
        QVERIFY(request);
        const int64_t before = billedSoFar();
        // The first datagram goes at once with the request, as the client may send it.
        const Bytes first = connectudp::encodeDatagram(hex("0102"));
        // One write carries both, so the gateway must keep the bytes that follow the request's
        // head and treat them as the first capsule.
        QVERIFY(sendAll(tcp.fd, Bytes(request->begin(), request->end()) + first));
        const std::string response = connectudp::encodeResponse(101);
        const Bytes head = receiveExactly(tcp.fd, response.size());
        QCOMPARE(std::string(head.begin(), head.end()), response);
        // A datagram is framed alike in both directions, so the echo must equal the capsule that
        // was sent.
        QCOMPARE(receiveExactly(tcp.fd, first.size()), first);

        for (const size_t size : {size_t(0), size_t(1500), size_t(65507)}) {
            // The skipped capsule is type 0x21, length 2, then two zero bytes. It stands before
            // each datagram, so skipping too few or too many bytes would garble the one that
            // follows.
            const Bytes capsule = connectudp::encodeDatagram(Bytes(size, 0x3c));
            // A capsule of another type is skipped.
            QVERIFY(sendAll(tcp.fd, hex("21020000") + capsule));
            QCOMPARE(receiveExactly(tcp.fd, capsule.size()), capsule);
        }
        // Payload only, each way: 2 + 1500 + 65507 = 67009, doubled 134018. Capsule headers and
        // the skipped capsules do not count, and the empty datagram adds nothing.
        QTRY_COMPARE(billedSoFar() - before, int64_t(2 * (2 + 1500 + 65507)));
    }

    void connectUdpRefusals_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::newRow("wrong password") << QByteArray::fromStdString(
                                               *connectudp::encodeRequest("g", "127.0.0.1", 9, {"u", "x"}))
                                        << 407;
        // Written by hand with a valid path and upgrade headers, so that only the credentials are
        // missing.
        QTest::newRow("no credentials")
            << QByteArray("GET /.well-known/masque/udp/127.0.0.1/9/ HTTP/1.1\r\nConnection: upgrade\r\n"
                          "Upgrade: connect-udp\r\n\r\n")
            << 407;
        QTest::newRow("not connect-udp") << QByteArray("GET / HTTP/1.1\r\nHost: g\r\n\r\n") << 400;
    }

    void connectUdpRefusals()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        Fd tcp(SOCK_STREAM);
        const sockaddr_in to = loopback(port);
        QCOMPARE(::connect(tcp.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        QVERIFY(sendAll(tcp.fd, Bytes(request.begin(), request.end())));
        Bytes answer(4096);
        // MSG_WAITALL goes on reading until the buffer is full or the stream ends, so an answer
        // that comes in several segments is still read whole.
        const ssize_t got = ::recv(tcp.fd, answer.data(), answer.size(), MSG_WAITALL);
        QVERIFY(got > 0); // then closed
        answer.resize(static_cast<size_t>(got));
        const auto parsed = connectudp::parseResponse(answer);
        QCOMPARE(parsed.status, socks5codec::Status::complete);
        QCOMPARE(parsed.value, status);
    }

    // Last: it spends the account's traffic.
    void noTrafficLeftEndsTheAssociation()
    {
        {
            // The callback reads allowance under the same lock. Setting it relative to billed
            // makes the test independent of what earlier tests used.
            std::lock_guard lock(billMutex);
            allowance = billed + 100;
        }
        Fd tcp(SOCK_STREAM);
        const uint16_t relay = associate(tcp);
        QVERIFY(relay != 0);
        Fd udp(SOCK_DGRAM);
        // 60 bytes out bring the count to 60 of 100, which passes; the 60 bytes back bring it to
        // 120 and the callback returns false.
        QVERIFY(sendTo(udp, relay, toEcho() + Bytes(60, 1)));
        QCOMPARE(receiveDatagram(udp).size(), size_t(10 + 60)); // 120 counted: over
        char byte = 0;
        // recv returning 0 means that the gateway closed the connection in order; a reset or an
        // error would give -1.
        QCOMPARE(::recv(tcp.fd, &byte, 1, 0), ssize_t(0));
        sendTo(udp, relay, toEcho() + Bytes(1, 1));
        QCOMPARE(receiveDatagram(udp), Bytes());
    }
};

// The .moc file is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestGatewayUdp)
#include "tst_gateway_udp.moc"
