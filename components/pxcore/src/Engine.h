#pragma once

#include "Capture.h"
#include "Config.h"
#include "FakeIpPool.h"
#include "Socks5.h"
#include "Tun.h"
#include "UdpPacket.h"
#include "UdpRelay.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#if defined(__linux__)
#include <asio/posix/stream_descriptor.hpp>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pxcore
{

struct Connection;

// What the engine listens on. The inbound relay (SOCKS5 CONNECT and UDP ASSOCIATE without authentication, and HTTP
// CONNECT) serves development and tests; the capture is how the line carries the machine's traffic.
struct EngineOptions
{
    std::optional<asio::ip::tcp::endpoint> inbound;
    bool capture = false;
    // Capture only the sockets of this cgroup (the listed programs' processes).
    std::optional<CaptureSpec::Cgroup> onlyCgroup;
};

// The relay engine. It relays each connection, accepted on the inbound or captured, directly or
// through the upstream by the configuration's rules. With the capture it also answers the machine's
// DNS with addresses of its fake-IP pool, so that captured connections are relayed by name, and it
// watches the upstream: once that stops answering the engine no longer counts as running (the
// capture stays and refuses, until stopped).
//
// Threads: the first runs the engine's own io_context, with the inbound and its connections, the
// upstream's check, the TUN device and the UDP relay. The capture's connections and DNS go to workers,
// one a core and at least two, each with an io_context of its own and its own descriptors of every
// capture listener: whichever worker is free takes the next connection or question, and serves that
// connection to its end on its own thread. What the threads share (the counts, the upstream's state,
// the fake-IP pool) is atomic or locked.
class Engine
{
public:
    // Per connection: two relay buffers of this size, plus at most one request header.
    static constexpr size_t bufferSize = 32 * 1024;
    static constexpr size_t maxRequestSize = 8 * 1024;
    // The descriptor limit the engine raises its own to, at most: each relayed connection takes two
    // descriptors and two buffers, so this bounds the memory a flood of connections can take.
    static constexpr size_t maxDescriptors = 16384;
    // DNS over TCP sessions, apart from the relayed connections.
    static constexpr size_t dnsTcpBudget = 64;
    // The receive buffer of the DNS sockets: a burst of a few thousand questions waits there while
    // every worker is busy (the usual 208 KiB holds a few hundred).
    static constexpr int dnsReceiveBuffer = 4 << 20;
    // Carried by the engine's own sockets while capturing, so that the capture leaves them alone.
    static constexpr uint32_t socketMark = 0x4e560001;
    // Carried by the UDP that the capture routes to the engine's TUN device.
    static constexpr uint32_t tunMark = 0x4e560002;

    explicit Engine(Config config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Binds what the options ask for, installs the capture and starts the engine's thread. False,
    // with the reason logged, when something cannot be set up; then nothing is left running.
    bool start(const EngineOptions& options);
    // Removes the capture, closes every socket and joins the thread. Returns whether it was running.
    bool stop();

    // For listed programs: their UDP through the line (on) or refused (off). False, and why logged,
    // when it cannot be carried (no TUN device) or the engine captures no listed programs.
    bool setListedUdp(bool on);

    // Listening, and the upstream answers.
    bool running() const { return isRunning && upstreamAnswers; }
    uint16_t port() const { return listenPort; }

private:
    struct Worker;
    using Registry = std::set<std::shared_ptr<Connection>>;
    using ServeOne = asio::awaitable<void> (Engine::*)(std::shared_ptr<Connection>);
    asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& from, ServeOne serveOne, Registry& live);
    void ended(const std::shared_ptr<Connection>& connection);
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    asio::awaitable<void> serveCaptured(std::shared_ptr<Connection> connection);
    asio::awaitable<void> serveForwarded(std::shared_ptr<Connection> connection);
    asio::awaitable<void> relay(std::shared_ptr<Connection> connection);
    asio::awaitable<void> serveUdpAssociate(std::shared_ptr<Connection> connection);
    asio::awaitable<void> inboundDatagrams(std::shared_ptr<Connection> connection,
                                           std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::address peer);
    UdpRelay::Settings udpSettings();
    bool comesBack(const asio::ip::tcp::endpoint& original, const std::string& host,
                   const asio::any_io_executor& executor);
    static bool isLocalAddress(const asio::ip::address& address, const asio::any_io_executor& executor);
    bool isUpstream(const std::string& host, uint16_t port) const;
    asio::awaitable<uint8_t> openRoute(Connection& connection, const std::string& host, uint16_t port);
    asio::awaitable<std::error_code> connectOut(asio::ip::tcp::socket& socket,
                                                std::vector<asio::ip::tcp::endpoint> endpoints);
    asio::awaitable<std::vector<asio::ip::tcp::endpoint>> resolveDirect(std::string host, uint16_t port);
    asio::awaitable<void> dnsUdpLoop(asio::ip::udp::socket& socket);
    asio::awaitable<void> dnsTcpSession(std::shared_ptr<Connection> connection);
    std::vector<uint8_t> answerDns(std::span<const uint8_t> query);
    asio::awaitable<void> watchUpstream();
    asio::awaitable<socks5::Outcome> probeUpstream();
    void lineFailed(const std::string& why);
    void upstreamSaid(const socks5::Result& result);
    void markSocket(int descriptor) const;
    static size_t raiseDescriptorLimit();
    bool bindCapture();
    bool startWorkers();
#if defined(__linux__)
    void openTun(CaptureSpec& spec);
    asio::awaitable<void> tunLoop();
    void fromTun(const udppacket::Datagram& datagram);
    void toTun(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to, std::span<const uint8_t> payload);
#endif
    void closeListeners();

    Config config;
    bool capturing = false;
    size_t capacity = 0;
    std::atomic<bool> capacityReached{false};
    std::optional<CaptureSpec::Cgroup> onlyCgroup;
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor{io};
    asio::ip::tcp::acceptor transparent{io};
    asio::ip::udp::socket dnsUdp{io};
    asio::ip::tcp::acceptor dnsTcp{io};
    // The same on ::1, for IPv6.
    asio::ip::tcp::acceptor transparent6{io};
    asio::ip::udp::socket dnsUdp6{io};
    asio::ip::tcp::acceptor dnsTcp6{io};
    // What this machine routes for others, redirected in prerouting: on the wildcard address of each
    // family (the redirect goes to the incoming interface's address), whole machine only.
    asio::ip::tcp::acceptor forwarded{io};
    asio::ip::tcp::acceptor forwarded6{io};
    asio::steady_timer upstreamTimer{io};
    std::vector<asio::ip::tcp::endpoint> upstreamEndpoints;
    // The ports of every listener of the engine, for comesBack.
    std::vector<uint16_t> listenerPorts;
    std::shared_ptr<FakeIpPool> fakeIps = FakeIpPool::processWide();
    std::atomic<uint16_t> nextDnsId{1};
    std::mutex upstreamState; // upstreamSeen, refusedConnects and askedOfUpstream
    std::chrono::steady_clock::time_point upstreamSeen;
    int refusedConnects = 0;
    std::unique_ptr<Capture> capture;
    std::unique_ptr<UdpRelay> udpRelay;
    std::unique_ptr<TunDevice> tun;
#if defined(__linux__)
    asio::posix::stream_descriptor tunStream{io};
#endif
    Registry live; // the inbound's, on the first thread
    std::vector<std::unique_ptr<Worker>> workers;
    // Open on every thread: relayed connections, and DNS over TCP sessions.
    std::atomic<size_t> relayedOpen{0};
    std::atomic<size_t> dnsTcpOpen{0};
    std::atomic<size_t> livePeak{0}; // the most open at once since the allocator was last trimmed
    bool upstreamIsLocal = false;
    // What the upstream is being asked to connect to right now (host, port).
    std::multiset<std::pair<std::string, uint16_t>> askedOfUpstream;
    std::thread thread;
    std::atomic<bool> isRunning{false};
    std::atomic<bool> upstreamAnswers{true};
    std::atomic<uint16_t> listenPort{0};
};

} // namespace pxcore
