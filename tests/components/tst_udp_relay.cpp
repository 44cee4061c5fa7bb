// pxcore's UDP relay against a scripted SOCKS5 upstream on loopback: bad datagrams from the relay
// are dropped, never delivered; the table of flows stays bounded, and its descriptors with it.
#include "PosixSockets.h"
#include "UdpRelay.h"

#include <QDir>
#include <QTest>

#include <arpa/inet.h>
#include <asio/post.hpp>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace pxcore;
using testing::loopback;
using testing::portOf;
using testing::readExactly;

namespace
{

int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// One SOCKS5 upstream for one association: user "u" with password "p", UDP ASSOCIATE answered with
// its relay's port. Then it answers the first datagram with the scripted ones, from the relay and,
// the one marked, from another socket.
class ScriptedUpstream
{
public:
    struct Answer
    {
        QByteArray bytes;
        bool fromElsewhere = false;
    };

    explicit ScriptedUpstream(std::vector<Answer> script)
        : listener(socket(AF_INET, SOCK_STREAM, 0)), relay(socket(AF_INET, SOCK_DGRAM, 0)),
          stranger(socket(AF_INET, SOCK_DGRAM, 0)), script(std::move(script))
    {
        const sockaddr_in any = loopback(0);
        bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        listen(listener, 8);
        bind(relay, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        bind(stranger, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        port = portOf(listener);
        thread = std::thread([this] { serve(); });
    }

    ~ScriptedUpstream()
    {
        shutdown(listener, SHUT_RDWR);
        ::close(relay);
        thread.join();
        ::close(listener);
        ::close(stranger);
    }

    uint16_t port = 0;
    QByteArray firstDatagram;

private:
    void serve()
    {
        const int control = accept(listener, nullptr, nullptr);
        if (control < 0)
            return;
        char buffer[512];
        const uint16_t relayPort = portOf(relay);
        const char reply[] = {5, 0, 0, 1, 0, 0, 0, 0, char(relayPort >> 8), char(relayPort & 0xff)};
        // "0.0.0.0" as the relay's address: the client uses the address it connected to.
        if (readExactly(control, buffer, 3) && send(control, "\x05\x02", 2, 0) == 2 &&
            readExactly(control, buffer, 5) && send(control, "\x01\x00", 2, 0) == 2 &&
            readExactly(control, buffer, 10) && send(control, reply, sizeof reply, 0) == sizeof reply) {
            pollfd ready{relay, POLLIN, 0};
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (poll(&ready, 1, 5000) == 1) {
                const ssize_t got =
                    recvfrom(relay, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                firstDatagram = QByteArray(buffer, int(std::max<ssize_t>(got, 0)));
                for (const Answer& answer : script)
                    sendto(answer.fromElsewhere ? stranger : relay,
                           answer.bytes.constData(),
                           size_t(answer.bytes.size()),
                           0,
                           reinterpret_cast<const sockaddr*>(&from),
                           length);
            }
        }
        // Holds the association until the test ends.
        recv(control, buffer, sizeof buffer, 0);
        ::close(control);
    }

    int listener;
    int relay;
    int stranger;
    std::vector<Answer> script;
    std::thread thread;
};

// A UdpRelay on a thread of its own, with what it delivered.
class RelayRig
{
public:
    explicit RelayRig(uint16_t upstreamPort, size_t maxFlows = 1024)
    {
        UdpRelay::Settings settings;
        settings.upstream = {asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), upstreamPort)};
        settings.upstreamName = "127.0.0.1:" + std::to_string(upstreamPort);
        settings.username = "u";
        settings.password = "p";
        settings.markSocket = [](int) {};
        settings.resolveDirect = [](std::string, uint16_t) -> asio::awaitable<std::vector<asio::ip::tcp::endpoint>> {
            co_return std::vector<asio::ip::tcp::endpoint>{};
        };
        settings.maxFlows = maxFlows;
        relay = std::make_unique<UdpRelay>(io, std::move(settings));
        thread = std::thread([this] { io.run(); });
    }

    ~RelayRig()
    {
        asio::post(io, [this] {
            relay->closeAll();
            guard.reset();
        });
        thread.join();
    }

    void send(uint16_t sourcePort, const std::string& host, uint16_t port, const QByteArray& payload)
    {
        asio::post(io, [this, sourcePort, host, port, payload] {
            const UdpFlow flow{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), sourcePort), host, port};
            const auto bytes = std::span(reinterpret_cast<const uint8_t*>(payload.constData()), size_t(payload.size()));
            relay->send(flow, bytes, false, [this](const UdpFlow&, std::span<const uint8_t> answer) {
                std::lock_guard lock(mutex);
                delivered << QByteArray(reinterpret_cast<const char*>(answer.data()), qsizetype(answer.size()));
            });
        });
    }

    size_t flows()
    {
        std::promise<size_t> count;
        asio::post(io, [&] { count.set_value(relay->flows()); });
        return count.get_future().get();
    }

    QList<QByteArray> received()
    {
        std::lock_guard lock(mutex);
        return delivered;
    }

private:
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
    std::unique_ptr<UdpRelay> relay;
    std::thread thread;
    std::mutex mutex;
    QList<QByteArray> delivered;
};

QByteArray header(const char* hexAddress)
{
    return QByteArray::fromHex(hexAddress);
}

} // namespace

class TestUdpRelay : public QObject
{
    Q_OBJECT

private slots:
    void onlyWholeDatagramsFromTheRelayAreDelivered()
    {
        const QByteArray good = header("00000001cb0071021b58"); // 203.0.113.2:7000
        ScriptedUpstream upstream({
            {QByteArray::fromHex("0000"), false},                 // short header
            {header("0000000acb0071021b58") + "type", false},     // wrong address type
            {header("00000101cb0071021b58") + "fragment", false}, // a fragment
            {header("0000000301"), false},                        // name cut short
            {good + "stranger", true},                            // not from the relay
            {good + "answer", false},
            {header("0000000400") + "short v6", false},
        });
        RelayRig rig(upstream.port);
        rig.send(40000, "203.0.113.2", 7000, "question");
        QTRY_COMPARE(rig.received(), QList<QByteArray>{"answer"});
        QTest::qWait(200);
        QCOMPARE(rig.received(), QList<QByteArray>{"answer"});
        // The datagram went with its header, the destination as asked.
        QCOMPARE(upstream.firstDatagram, good + "question");
    }

    void anOversizedDatagramIsDroppedQuietly()
    {
        ScriptedUpstream upstream({{header("00000001cb0071021b58") + "after", false}});
        RelayRig rig(upstream.port);
        rig.send(40001, "203.0.113.2", 7000, QByteArray(65535, 'x')); // with its header, too long for UDP
        rig.send(40001, "203.0.113.2", 7000, "fits");
        QTRY_COMPARE(rig.received(), QList<QByteArray>{"after"});
        QCOMPARE(upstream.firstDatagram, header("00000001cb0071021b58") + "fits");
    }

    // An upstream that never answers: 10,000 flows keep at most the table's size open, oldest first out.
    void theTableOfFlowsIsBounded()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in any = loopback(0);
        bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        listen(listener, 4096);
        const int before = openDescriptors();
        {
            RelayRig rig(portOf(listener), 64);
            for (int i = 0; i < 10000; ++i)
                rig.send(static_cast<uint16_t>(20000 + i % 40000),
                         "203.0.113." + std::to_string(i / 40000 + 1),
                         uint16_t(1000 + i % 7),
                         "x");
            QCOMPARE(rig.flows(), size_t(64));
            // Each flow holds at most a TCP and a UDP socket; the rig's own io adds a few.
            QVERIFY2(openDescriptors() - before <= 2 * 64 + 8, qPrintable(QString::number(openDescriptors() - before)));
            QCOMPARE(rig.received(), QList<QByteArray>());
        }
        QTRY_VERIFY(openDescriptors() <= before + 1);
        ::close(listener);
    }
};

QTEST_GUILESS_MAIN(TestUdpRelay)
#include "tst_udp_relay.moc"
