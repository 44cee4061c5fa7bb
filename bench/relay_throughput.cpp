// Throughput of one stream and of 16 parallel streams over loopback:
//   (a) straight to the source, (b) through microsocks alone, (c) through pxcore's inbound and microsocks.
// Run as root, also the captured path, in two network namespaces of its own joined by a veth pair:
//   (d) an unconfigured client in the first, captured by pxcore and relayed through microsocks in the
//   second to the source there; and the time from start_proxy's return to the first captured
//   connection answered.
//   In the same namespaces, 4,000 short connections by name, 1,000 at once, each to a greeting from the
//   server's side: without the core, straight to the server after a look-up over UDP, and through
//   microsocks by a SOCKS5 request with the name (the client speaking SOCKS5 itself); then captured,
//   where the core answers the look-up and relays through microsocks. The median and the 99th
//   percentile of the time from each flow's first packet to its greeting, and the ratios of the p99s.
// Then resident memory of this process (pxcore runs in it) over ten bursts of short connections, 200 at
// once, first straight to the source, then through pxcore, and after stop_proxy: what the core keeps
// after a burst and after a stop.
// Also as root, UDP in the same namespaces: 64-byte datagrams to an echo host behind dante (an
// independent SOCKS5 server that relays UDP), (u) by hand, a client that does the SOCKS5 UDP ASSOCIATE
// itself with the shared codec, before and after (v) an unconfigured client captured by pxcore: answered
// datagrams per second with 32 in flight, and the round trip of one at a time (median, 99th percentile);
// beside them (w), by hand through pxcore's loopback inbound to dante, the relay without the capture,
// and (x), by hand through socat forwarding the association's datagrams in the client's namespace: the
// cost of one more plain program on the path, which the line also adds.
// Prints bytes per second and the ratios c/a, c/b and d/c. All figures come from the same run.
// With --udp (as root), only the UDP figures: the quick look when working on the UDP path.
#include "ConnectionBurst.h"
#include "Socks5Codec.h"
#include "pxcore.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using asio::ip::tcp;
using asio::ip::udp;

namespace
{
constexpr const char* user = "bench";
constexpr const char* password = "bench-pass";
constexpr uint64_t singleBytes = 256ull << 20;
constexpr uint64_t parallelBytes = 32ull << 20;
constexpr int parallelStreams = 16;
constexpr int burstStreams = 200;
constexpr int burstRounds = 5;
constexpr uint64_t burstBytes = 64 * 1024;
constexpr size_t byNameAtOnce = 1000;
constexpr uint16_t greeterPort = 8080;
constexpr size_t datagramBytes = 64;
constexpr int datagramWindow = 32;
constexpr auto datagramSeconds = std::chrono::seconds(3);
constexpr int roundTrips = 3000;

// Sends as many bytes as each client asks for (an 8-byte count), then closes.
class Source
{
public:
    explicit Source(const char* address = "127.0.0.1") : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0))
    {
        worker = std::thread([this] { serve(); });
    }

    ~Source()
    {
        // A blocking accept does not notice a close from another thread; one last connection wakes it.
        stopping = true;
        asio::io_context wake;
        tcp::socket knock(wake);
        std::error_code ignored;
        knock.connect(acceptor.local_endpoint(), ignored);
        if (ignored) // from another namespace the knock cannot reach it: close it from here
            acceptor.close(ignored);
        worker.join();
    }

    uint16_t port() const { return acceptor.local_endpoint().port(); }

private:
    void serve()
    {
        std::vector<std::thread> sessions;
        while (true) {
            std::error_code error;
            tcp::socket socket(io);
            acceptor.accept(socket, error);
            if (error || stopping)
                break;
            sessions.emplace_back([socket = std::move(socket)]() mutable {
                static const std::vector<char> chunk(256 * 1024, 'x');
                uint64_t wanted = 0;
                std::error_code ignored;
                asio::read(socket, asio::buffer(&wanted, sizeof(wanted)), ignored);
                while (wanted > 0 && !ignored) {
                    const size_t now = static_cast<size_t>(std::min<uint64_t>(wanted, chunk.size()));
                    asio::write(socket, asio::buffer(chunk.data(), now), ignored);
                    wanted -= now;
                }
            });
        }
        for (auto& session : sessions)
            session.join();
    }

    asio::io_context io;
    tcp::acceptor acceptor;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

enum class Route
{
    direct,
    microsocks,
    pxcore,
};

// A SOCKS5 CONNECT to address:port (IPv4), with credentials when given.
void socksConnect(tcp::socket& socket, uint16_t port, bool withPassword, const char* address)
{
    const std::vector<uint8_t> greeting{5, 1, static_cast<uint8_t>(withPassword ? 2 : 0)};
    asio::write(socket, asio::buffer(greeting));
    std::array<uint8_t, 10> reply{};
    asio::read(socket, asio::buffer(reply.data(), 2));
    if (withPassword) {
        const std::string name = user;
        const std::string secret = password;
        const std::string auth = std::string(1, '\x01') + static_cast<char>(name.size()) + name +
                                 static_cast<char>(secret.size()) + secret;
        asio::write(socket, asio::buffer(auth));
        asio::read(socket, asio::buffer(reply.data(), 2));
    }
    const auto to = asio::ip::make_address_v4(address).to_bytes();
    const std::vector<uint8_t> request{5, 1, 0, 1, to[0], to[1], to[2], to[3], static_cast<uint8_t>(port >> 8),
                                       static_cast<uint8_t>(port & 0xff)};
    asio::write(socket, asio::buffer(request));
    asio::read(socket, asio::buffer(reply));
    if (reply[1] != 0)
        throw std::runtime_error("SOCKS5 connect refused");
}

// One stream: straight to address:connectPort, or through the SOCKS5 port on loopback to the source at
// address:sourcePort.
void stream(uint16_t connectPort, Route route, uint16_t sourcePort, uint64_t bytes, const char* address = "127.0.0.1")
{
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address(route == Route::direct ? address : "127.0.0.1"), connectPort));
    if (route != Route::direct)
        socksConnect(socket, sourcePort, route == Route::microsocks, address);
    asio::write(socket, asio::buffer(&bytes, sizeof(bytes)));
    std::vector<char> buffer(256 * 1024);
    uint64_t received = 0;
    std::error_code error;
    while (received < bytes && !error)
        received += socket.read_some(asio::buffer(buffer), error);
    if (received != bytes)
        throw std::runtime_error("stream ended early");
}

double throughput(int streams, uint64_t bytesEach, const std::function<void(uint64_t)>& run)
{
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < streams; ++i)
        workers.emplace_back([&] { run(bytesEach); });
    for (auto& worker : workers)
        worker.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    return static_cast<double>(bytesEach) * streams / took.count();
}

uint16_t freePort()
{
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// Whether a TCP listener answers on address:port within five seconds.
bool waitForListener(const char* address, uint16_t port)
{
    for (int i = 0; i < 100; ++i) {
        asio::io_context io;
        tcp::socket probe(io);
        std::error_code error;
        probe.connect(tcp::endpoint(asio::ip::make_address(address), port), error);
        if (!error)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// In a named network namespace when netns is given: entered by "ip netns exec", which gives it that
// namespace's resolver file.
pid_t startMicrosocks(uint16_t port, const char* address = "127.0.0.1", const char* netns = nullptr)
{
    std::fflush(stdout); // or the child's copy of what is buffered comes out twice
    const pid_t child = fork();
    if (child == 0) {
        // microsocks logs every connection; the figures are what this program prints.
        freopen("/dev/null", "w", stderr);
        freopen("/dev/null", "w", stdout);
        const std::string portText = std::to_string(port);
        if (netns)
            execlp("ip", "ip", "netns", "exec", netns, "microsocks", "-i", address, "-p", portText.c_str(), "-u", user,
                   "-P", password, static_cast<char*>(nullptr));
        execlp("microsocks", "microsocks", "-i", address, "-p", portText.c_str(), "-u", user, "-P", password,
               static_cast<char*>(nullptr));
        _exit(127);
    }
    waitForListener(address, port);
    return child;
}

// Without credentials the line offers no authentication (dante here takes none).
std::string writeConfig(uint16_t upstreamPort, const char* upstream = "127.0.0.1", bool captured = false,
                        bool credentials = true)
{
    const std::string path = "/tmp/netvane-bench-" + std::to_string(getpid()) + ".conf";
    std::ofstream(path) << "[General]\nloglevel = error\n"
                        << (captured ? "dns-server=192.0.2.1\ntun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n" : "")
                        << "[Proxy]\nDirect = direct\nSocks = socks," << upstream << "," << upstreamPort
                        << (credentials ? std::string(",username = ") + user + ",password = " + password : "")
                        << ",udp-over-tcp = false\n[Rule]\nFINAL, Socks\n";
    return path;
}

// dante on address:port in the calling thread's namespace, no authentication, relaying UDP; its
// process id, or -1.
pid_t startDante(const char* address, uint16_t port)
{
    const std::string conf = "/tmp/netvane-bench-" + std::to_string(getpid()) + "-danted.conf";
    std::ofstream(conf) << "logoutput: /dev/null\ninternal: " << address << " port = " << port
                        << "\nexternal: " << address
                        << "\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                           "user.unprivileged: nobody\nclient pass { from: 0/0 to: 0/0 }\n"
                           "socks pass { from: 0/0 to: 0/0 command: connect udpassociate udpreply }\n";
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        freopen("/dev/null", "w", stderr);
        freopen("/dev/null", "w", stdout);
        execlp("danted", "danted", "-f", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool listening = waitForListener(address, port);
    std::remove(conf.c_str());
    if (listening)
        return child;
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return -1;
}

// Answers every datagram with itself, until destroyed.
class UdpEcho
{
public:
    explicit UdpEcho(const char* address) : socket(io, udp::endpoint(asio::ip::make_address(address), 0))
    {
        // The system calls themselves: asio's blocking calls wait past a receive time-out.
        const timeval wait{0, 100 * 1000}; // so that the loop sees the end
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        worker = std::thread([this] {
            std::array<char, 2048> buffer{};
            while (!stopping) {
                sockaddr_storage peer{};
                socklen_t length = sizeof peer;
                const ssize_t got = recvfrom(socket.native_handle(), buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&peer), &length);
                if (got >= 0)
                    sendto(socket.native_handle(), buffer.data(), static_cast<size_t>(got), 0,
                           reinterpret_cast<const sockaddr*>(&peer), length);
            }
        });
    }

    ~UdpEcho()
    {
        stopping = true;
        worker.join();
    }

    udp::endpoint endpoint() const { return socket.local_endpoint(); }

private:
    asio::io_context io;
    udp::socket socket;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// One UDP flow to the echo host: plain (captured, when the capture runs), or by hand through a SOCKS5
// UDP association with the upstream, each datagram with its request header. Receives time out after
// 200 ms, as a lost datagram.
class UdpFlow
{
public:
    // With throughForwarder (by hand only), the datagrams go to socat in this namespace, which
    // forwards them to the relay and its answers back: one more plain user-space hop on the path.
    UdpFlow(const udp::endpoint& target, const std::optional<tcp::endpoint>& socks, bool throughForwarder = false)
        : control(io), socket(io), target(target)
    {
        namespace codec = socks5codec;
        udp::endpoint to = target;
        if (socks) {
            control.connect(*socks);
            const std::vector<uint8_t> methods{codec::methodNone};
            asio::write(control, asio::buffer(codec::encodeGreeting(methods)));
            const auto choice = readMessage(codec::parseMethodChoice);
            if (!choice || *choice != codec::methodNone)
                throw std::runtime_error("the upstream wants authentication");
            asio::write(control, asio::buffer(*codec::encodeRequest(codec::commandUdpAssociate,
                                                                    codec::Address::of("0.0.0.0", 0))));
            const auto reply = readMessage(codec::parseReply);
            if (!reply || reply->code != codec::replySucceeded)
                throw std::runtime_error("UDP ASSOCIATE refused");
            const auto relay = asio::ip::make_address(reply->bound.host);
            to = udp::endpoint(relay.is_unspecified() ? socks->address() : relay, reply->bound.port);
            header = *codec::encodeUdpHeader(codec::Address::of(target.address().to_string(), target.port()));
            if (throughForwarder)
                to = startForwarder(to);
        }
        socket.connect(to);
        const timeval wait{0, 200 * 1000};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        outgoing = header;
        outgoing.resize(header.size() + datagramBytes, 'u');
        incoming.resize(outgoing.size() + 512);
    }

    ~UdpFlow()
    {
        if (forwarder > 0) {
            kill(forwarder, SIGTERM);
            waitpid(forwarder, nullptr, 0);
        }
    }
    UdpFlow(const UdpFlow&) = delete;
    UdpFlow& operator=(const UdpFlow&) = delete;

    void send() { (void)!::send(socket.native_handle(), outgoing.data(), outgoing.size(), 0); }

    // Whether the echo of one datagram came (by hand: with a header that parses). The system call
    // itself: asio's blocking receive waits past the time-out.
    bool receive()
    {
        const ssize_t received = recv(socket.native_handle(), incoming.data(), incoming.size(), 0);
        if (received < 0)
            return false;
        const auto got = static_cast<size_t>(received);
        if (header.empty())
            return got == datagramBytes;
        const auto parsed = socks5codec::parseUdpHeader(std::span(incoming.data(), got));
        return parsed.status == socks5codec::Status::complete && got - parsed.size == datagramBytes;
    }

private:
    // socat on a free loopback port, to the relay from this namespace's address (the relay takes
    // datagrams from the address that opened the association); its endpoint, once it listens.
    udp::endpoint startForwarder(const udp::endpoint& relay)
    {
        udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        const udp::endpoint listen = probe.local_endpoint();
        probe.close();
        const std::string from = "UDP4-LISTEN:" + std::to_string(listen.port()) + ",bind=127.0.0.1";
        const std::string onward = "UDP4:" + relay.address().to_string() + ":" + std::to_string(relay.port()) +
                                   ",bind=" + control.local_endpoint().address().to_string();
        std::fflush(stdout);
        forwarder = fork();
        if (forwarder == 0) {
            freopen("/dev/null", "w", stderr);
            execlp("socat", "socat", "-b", "65536", from.c_str(), onward.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && !listening(listen.port()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return listen;
    }

    static bool listening(uint16_t port)
    {
        std::ifstream table("/proc/net/udp");
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, ":%04X ", port);
        std::string line;
        while (std::getline(table, line)) {
            if (line.find(std::string("0100007F") + wanted) != std::string::npos)
                return true;
        }
        return false;
    }

    template <typename Parse> auto readMessage(Parse parse) -> std::optional<decltype(parse({}).value)>
    {
        std::vector<uint8_t> buffer;
        while (true) {
            const auto parsed = parse(buffer);
            if (parsed.status == socks5codec::Status::complete)
                return parsed.value;
            if (parsed.status != socks5codec::Status::incomplete)
                return std::nullopt;
            const size_t had = buffer.size();
            buffer.resize(parsed.size);
            asio::read(control, asio::buffer(buffer.data() + had, parsed.size - had));
        }
    }

    asio::io_context io;
    tcp::socket control;
    udp::socket socket;
    udp::endpoint target;
    std::vector<uint8_t> header;
    std::vector<uint8_t> outgoing;
    std::vector<uint8_t> incoming;
    pid_t forwarder = -1;
};

struct UdpFigures
{
    double perSecond = 0;
    double medianMicroseconds = 0;
    double p99Microseconds = 0;
};

// Answered datagrams per second with datagramWindow in flight (a lost one is sent again after the
// time-out), then the round trips of one datagram at a time.
UdpFigures measureUdp(UdpFlow& flow)
{
    UdpFigures figures;
    for (int i = 0; i < 200; ++i) { // the association open, the caches warm
        flow.send();
        flow.receive();
    }
    uint64_t answered = 0;
    int inFlight = 0;
    const auto begin = std::chrono::steady_clock::now();
    auto now = begin;
    while (now - begin < datagramSeconds) {
        for (; inFlight < datagramWindow; ++inFlight)
            flow.send();
        if (flow.receive()) {
            ++answered;
            --inFlight;
        } else {
            inFlight = 0;
        }
        now = std::chrono::steady_clock::now();
    }
    while (inFlight > 0 && flow.receive())
        --inFlight;
    figures.perSecond = static_cast<double>(answered) / std::chrono::duration<double>(now - begin).count();
    std::vector<double> trips;
    for (int i = 0; i < roundTrips; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        flow.send();
        if (flow.receive())
            trips.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    }
    if (!trips.empty()) {
        std::sort(trips.begin(), trips.end());
        figures.medianMicroseconds = trips[trips.size() / 2];
        figures.p99Microseconds = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
    }
    return figures;
}

std::string udpLine(const UdpFigures& figures)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%8.0f datagrams/s, round trip %6.1f us median, %6.1f us 99th", figures.perSecond,
                  figures.medianMicroseconds, figures.p99Microseconds);
    return text;
}

bool sh(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves the calling thread into a named network namespace; threads it starts later follow it.
bool enter(const std::string& name)
{
    const int descriptor = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = descriptor >= 0 && setns(descriptor, CLONE_NEWNET) == 0;
    if (descriptor >= 0)
        close(descriptor);
    return entered;
}

double residentMiB(pid_t process)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}

// 4,000 connections by name, 1,000 at once, from this thread's namespace: names asked of 192.0.2.1:53,
// each answered address connected to on greeterPort.
testing::BurstFigures connectionsByName(std::optional<sockaddr_in> socks = std::nullopt)
{
    testing::BurstPlan plan;
    plan.socks = socks;
    plan.username = user;
    plan.password = password;
    plan.dns = testing::ipv4("192.0.2.1", 53);
    plan.prefix = "h";
    plan.names = 100;
    plan.atOnce = byNameAtOnce;
    plan.total = 4 * byNameAtOnce;
    plan.port = greeterPort;
    plan.limitMs = 20000;
    return testing::burst(plan);
}

std::string latencies(const testing::BurstFigures& figures)
{
    char text[96];
    std::snprintf(text, sizeof(text), "p50 %7.1f ms  p99 %7.1f ms (%zu lost)", figures.percentile(0.5),
                  figures.percentile(0.99), figures.unanswered + figures.failed);
    return text;
}

std::string rate(double bytesPerSecond)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%8.1f MiB/s", bytesPerSecond / (1024 * 1024));
    return text;
}
// UDP through the line: pxcore capturing with dante as its upstream, an unconfigured flow to the echo
// host; then by hand again, so that the yardstick is the mean of before and after.
void measureUdpLine(const udp::endpoint& echo, const tcp::endpoint& dante, std::vector<UdpFigures>& byHand,
                    const std::function<void()>& measureByHand)
{
    // The cost of any one more program on the path: by hand, through a plain forwarder.
    std::optional<UdpFigures> forwarded;
    try {
        UdpFlow flow(echo, dante, true);
        forwarded = measureUdp(flow);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "relay_throughput: UDP through socat: %s\n", failure.what());
    }
    // Where the line's time goes: the same relay without the capture, by hand through pxcore's inbound.
    std::optional<UdpFigures> inbound;
    setenv("PXCORE_CAPTURE", "off", 1);
    const std::string relayConfig = writeConfig(1081, "192.0.2.1", false, false);
    if (start_proxy(0, relayConfig.c_str()) == PXCORE_OK) {
        const tcp::endpoint socks(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(pxcore_listen_port()));
        UdpFlow flow(echo, socks);
        inbound = measureUdp(flow);
        stop_proxy(0);
    }
    std::remove(relayConfig.c_str());
    setenv("PXCORE_CAPTURE", "on", 1);
    const std::string config = writeConfig(1081, "192.0.2.1", true, false);
    std::optional<UdpFigures> line;
    if (start_proxy(0, config.c_str()) == PXCORE_OK) {
        UdpFlow flow(echo, std::nullopt);
        line = measureUdp(flow);
        stop_proxy(0);
    } else {
        std::fprintf(stderr, "relay_throughput: the capture for UDP did not start\n");
    }
    std::remove(config.c_str());
    measureByHand();
    if (!line)
        return;
    UdpFigures hand;
    for (const UdpFigures& figures : byHand) {
        hand.perSecond += figures.perSecond / static_cast<double>(byHand.size());
        hand.medianMicroseconds += figures.medianMicroseconds / static_cast<double>(byHand.size());
        hand.p99Microseconds += figures.p99Microseconds / static_cast<double>(byHand.size());
    }
    std::printf("UDP, %zu-byte datagrams to an echo host behind dante (%d in flight for the rate, one at a time for "
                "the round trip):\n",
                datagramBytes, datagramWindow);
    for (size_t i = 0; i < byHand.size(); ++i)
        std::printf("UDP (u) by hand, SOCKS5 UDP ASSOCIATE, %s %s\n", i == 0 ? "before" : "after ",
                    udpLine(byHand[i]).c_str());
    if (forwarded)
        std::printf("UDP (x) by hand through socat, then dante    %s\n", udpLine(*forwarded).c_str());
    if (inbound)
        std::printf("UDP (w) by hand through pxcore's inbound     %s\n", udpLine(*inbound).c_str());
    std::printf("UDP (v) captured by pxcore                   %s\n", udpLine(*line).c_str());
    std::printf("UDP v against the mean of u: datagrams/s %.2f, round trip median %.2f, 99th %.2f (u's time over v's)\n",
                line->perSecond / hand.perSecond, hand.medianMicroseconds / line->medianMicroseconds,
                hand.p99Microseconds / line->p99Microseconds);
    if (forwarded)
        std::printf("UDP v against x (the same hop count): datagrams/s %.2f, round trip median %.2f, 99th %.2f\n",
                    line->perSecond / forwarded->perSecond, forwarded->medianMicroseconds / line->medianMicroseconds,
                    forwarded->p99Microseconds / line->p99Microseconds);
}

// The captured path: client namespace "nvbc<pid>" (192.0.2.2) with pxcore capturing, server namespace
// "nvbs<pid>" (192.0.2.1) with microsocks and the source. Nothing here leads off the machine.
bool measureCaptured(const std::vector<double>& relayRates, bool udpOnly)
{
    const std::string id = std::to_string(getpid());
    const std::string client = "nvbc" + id;
    const std::string server = "nvbs" + id;
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const bool made = sh("ip netns add " + client) && sh("ip netns add " + server) &&
                      sh("ip link add nvbc" + id + " netns " + client + " type veth peer name nvbs" + id + " netns " +
                         server) &&
                      sh("ip -n " + client + " addr add 192.0.2.2/24 dev nvbc" + id) &&
                      sh("ip -n " + server + " addr add 192.0.2.1/24 dev nvbs" + id) &&
                      sh("ip -n " + client + " link set lo up") && sh("ip -n " + server + " link set lo up") &&
                      sh("ip -n " + client + " link set nvbc" + id + " mtu 65535 up") &&
                      sh("ip -n " + server + " link set nvbs" + id + " mtu 65535 up") &&
                      // Fake addresses need a route for a connection to begin at all (the server
                      // namespace leads nowhere further).
                      sh("ip -n " + client + " route add default via 192.0.2.1");
    bool measured = false;
    // microsocks resolves the names it is asked for through the server's own name server.
    const std::string serverFiles = "/etc/netns/" + server;
    mkdir("/etc/netns", 0755);
    mkdir(serverFiles.c_str(), 0755);
    std::ofstream(serverFiles + "/resolv.conf") << "nameserver 192.0.2.1\n";
    if (made && enter(server)) {
        auto source = std::make_unique<Source>("192.0.2.1");
        auto names = std::make_unique<testing::NameServer>("192.0.2.1", "192.0.2.1");
        auto greeter = std::make_unique<testing::Greeter>("192.0.2.1", greeterPort);
        const uint16_t socksPort = 1080;
        const pid_t microsocks = startMicrosocks(socksPort, "192.0.2.1", server.c_str());
        auto echo = std::make_unique<UdpEcho>("192.0.2.1");
        const uint16_t dantePort = 1081;
        const pid_t dante = startDante("192.0.2.1", dantePort);
        const tcp::endpoint danteEndpoint(asio::ip::make_address("192.0.2.1"), dantePort);
        std::vector<UdpFigures> byHand;
        const auto measureByHand = [&] {
            try {
                UdpFlow flow(echo->endpoint(), danteEndpoint);
                byHand.push_back(measureUdp(flow));
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "relay_throughput: UDP by hand: %s\n", failure.what());
            }
        };
        if (udpOnly && enter(client) && dante > 0) {
            measureByHand();
            if (!byHand.empty())
                measureUdpLine(echo->endpoint(), danteEndpoint, byHand, measureByHand);
            measured = byHand.size() == 2;
        } else if (!udpOnly && enter(client)) {
            const testing::BurstFigures direct = connectionsByName();
            const testing::BurstFigures bySocks = connectionsByName(testing::ipv4("192.0.2.1", socksPort));
            // The same namespaces without the capture: pxcore's loopback inbound, as the yardstick.
            setenv("PXCORE_CAPTURE", "off", 1);
            const std::string relayConfig = writeConfig(socksPort, "192.0.2.1");
            std::vector<double> inbound;
            if (start_proxy(0, relayConfig.c_str()) == PXCORE_OK) {
                const auto port = static_cast<uint16_t>(pxcore_listen_port());
                for (const int streams : {1, parallelStreams}) {
                    const uint64_t bytes = streams == 1 ? singleBytes : parallelBytes;
                    inbound.push_back(throughput(streams, bytes, [&](uint64_t n) {
                        stream(port, Route::pxcore, source->port(), n, "192.0.2.1");
                    }));
                }
                stop_proxy(0);
            }
            std::remove(relayConfig.c_str());
            if (dante > 0)
                measureByHand();
            setenv("PXCORE_CAPTURE", "on", 1);
            const std::string config = writeConfig(socksPort, "192.0.2.1", true);
            const auto started = std::chrono::steady_clock::now();
            if (start_proxy(0, config.c_str()) == PXCORE_OK) {
                const auto returned = std::chrono::steady_clock::now();
                stream(source->port(), Route::direct, 0, 1, "192.0.2.1");
                const std::chrono::duration<double, std::milli> firstConnection = std::chrono::steady_clock::now() - returned;
                const std::chrono::duration<double, std::milli> startup = returned - started;
                std::printf("captured path, microsocks and the source behind a veth pair in a second namespace:\n");
                for (size_t i = 0; i < 2 && i < relayRates.size() && i < inbound.size(); ++i) {
                    const int streams = i == 0 ? 1 : parallelStreams;
                    const uint64_t bytes = streams == 1 ? singleBytes : parallelBytes;
                    const double d = throughput(streams, bytes, [&](uint64_t n) {
                        stream(source->port(), Route::direct, 0, n, "192.0.2.1");
                    });
                    std::printf("%2d stream(s): (e) pxcore inbound+microsocks %s  (d) captured+microsocks %s  d/e %.2f  "
                                "d/c %.2f\n",
                                streams, rate(inbound[i]).c_str(), rate(d).c_str(), d / inbound[i], d / relayRates[i]);
                }
                std::printf("start_proxy %.1f ms (with its upstream check); first captured connection %.1f ms after\n",
                            startup.count(), firstConnection.count());
                const testing::BurstFigures captured = connectionsByName();
                std::printf("%zu connections by name, %zu at once, captured path:\n  (f) no core, straight to the "
                            "server   %s\n  (g) no core, SOCKS5 to microsocks  %s\n  (h) captured+microsocks         "
                            "   %s\n  p99 h/f %.2f  h/g %.2f\n",
                            4 * byNameAtOnce, byNameAtOnce, latencies(direct).c_str(), latencies(bySocks).c_str(),
                            latencies(captured).c_str(), captured.percentile(0.99) / direct.percentile(0.99),
                            captured.percentile(0.99) / bySocks.percentile(0.99));
                measured = true;
                stop_proxy(0);
            } else {
                std::fprintf(stderr, "relay_throughput: the capture did not start\n");
            }
            std::remove(config.c_str());
            if (dante > 0 && !byHand.empty())
                measureUdpLine(echo->endpoint(), danteEndpoint, byHand, measureByHand);
        }
        kill(microsocks, SIGTERM);
        waitpid(microsocks, nullptr, 0);
        if (dante > 0) {
            kill(dante, SIGTERM);
            waitpid(dante, nullptr, 0);
        }
        enter(server);
        source.reset();
        names.reset();
        greeter.reset();
        echo.reset();
    }
    std::remove((serverFiles + "/resolv.conf").c_str());
    rmdir(serverFiles.c_str());
    if (home >= 0) {
        setns(home, CLONE_NEWNET);
        close(home);
    }
    sh("ip netns del " + client);
    sh("ip netns del " + server);
    return measured;
}

// pxcore in a process of its own, so that its resident memory is its own: it starts the engine on
// "s" (answering the listen port, 0 when it did not start), stops it on "x" (answering 1), ends on EOF.
struct CoreProcess
{
    pid_t pid = -1;
    int requests = -1;
    int answers = -1;
};

CoreProcess startCoreProcess(const std::string& config)
{
    int toCore[2];
    int fromCore[2];
    // Close-on-exec: a program started later (microsocks) must not hold the request pipe open, or the
    // core's process would never see its end.
    if (pipe2(toCore, O_CLOEXEC) != 0 || pipe2(fromCore, O_CLOEXEC) != 0)
        return {};
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(toCore[1]);
        close(fromCore[0]);
        char request = 0;
        while (read(toCore[0], &request, 1) == 1) {
            uint16_t answer = 1;
            if (request == 's')
                answer = start_proxy(0, config.c_str()) == PXCORE_OK ? static_cast<uint16_t>(pxcore_listen_port()) : 0;
            else
                stop_proxy(0);
            if (write(fromCore[1], &answer, sizeof answer) != sizeof answer)
                break;
        }
        _exit(0);
    }
    close(toCore[0]);
    close(fromCore[1]);
    return {child, toCore[1], fromCore[0]};
}

uint16_t ask(const CoreProcess& core, char request)
{
    uint16_t answer = 0;
    if (write(core.requests, &request, 1) != 1 || read(core.answers, &answer, sizeof answer) != sizeof answer)
        return 0;
    return answer;
}

// Resident memory of the core's process over ten bursts of short connections through it, and after the
// stop; beside it the same bursts straight to the source, which take no memory of the core's process.
void measureMemory(CoreProcess& core, uint16_t sourcePort)
{
    const uint16_t port = ask(core, 's');
    if (port == 0) {
        std::printf("resident memory: not measured (pxcore did not start in its own process)\n");
        return;
    }
    const double startMiB = residentMiB(core.pid);
    const auto burst = [&](Route route) {
        const auto begin = std::chrono::steady_clock::now();
        throughput(burstStreams, burstBytes * burstRounds, [&](uint64_t) {
            for (int i = 0; i < burstRounds; ++i)
                route == Route::direct ? stream(sourcePort, Route::direct, 0, burstBytes)
                                       : stream(port, Route::pxcore, sourcePort, burstBytes);
        });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    double directSeconds = 0;
    double coreSeconds = 0;
    double peakMiB = 0;
    for (int round = 0; round < 10; ++round) {
        directSeconds += burst(Route::direct);
        coreSeconds += burst(Route::pxcore);
        peakMiB = std::max(peakMiB, residentMiB(core.pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the engine trims within a second or so
    const double afterMiB = residentMiB(core.pid);
    ask(core, 'x');
    const double stoppedMiB = residentMiB(core.pid);
    close(core.requests);
    close(core.answers);
    waitpid(core.pid, nullptr, 0);
    std::printf("resident memory of pxcore's process over 10 bursts of %d connections (%d at once, %.1f s; "
                "straight to the source %.1f s): %.1f MiB at the start, %.1f at most, %.1f after the bursts, %.1f "
                "after stop_proxy\n",
                burstStreams * burstRounds, burstStreams, coreSeconds, directSeconds, startMiB, peakMiB, afterMiB,
                stoppedMiB);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--udp") {
        if (geteuid() != 0) {
            std::fprintf(stderr, "relay_throughput: --udp needs root (network namespaces)\n");
            return 1;
        }
        setenv("PXCORE_LISTEN", "127.0.0.1:0", 1);
        return measureCaptured({}, true) ? 0 : 1;
    }
    const uint16_t socksPort = freePort();
    setenv("PXCORE_LISTEN", "127.0.0.1:0", 1);
    setenv("PXCORE_CAPTURE", "off", 1);
    const std::string config = writeConfig(socksPort);
    // Forked while this process has one thread only.
    CoreProcess memory = startCoreProcess(config);
    Source source;
    const pid_t microsocks = startMicrosocks(socksPort);
    if (start_proxy(0, config.c_str()) != PXCORE_OK) {
        std::fprintf(stderr, "relay_throughput: pxcore did not start (is microsocks installed?)\n");
        kill(microsocks, SIGTERM);
        return 1;
    }
    const auto corePort = static_cast<uint16_t>(pxcore_listen_port());
    std::vector<double> corePortRates;

    std::printf("relay throughput over loopback (1 stream of %llu MiB; %d streams of %llu MiB)\n",
                static_cast<unsigned long long>(singleBytes >> 20), parallelStreams,
                static_cast<unsigned long long>(parallelBytes >> 20));
    for (const int streams : {1, parallelStreams}) {
        const uint64_t bytes = streams == 1 ? singleBytes : parallelBytes;
        const double a = throughput(streams, bytes, [&](uint64_t n) { stream(source.port(), Route::direct, 0, n); });
        const double b =
            throughput(streams, bytes, [&](uint64_t n) { stream(socksPort, Route::microsocks, source.port(), n); });
        const double c =
            throughput(streams, bytes, [&](uint64_t n) { stream(corePort, Route::pxcore, source.port(), n); });
        std::printf("%2d stream(s): (a) direct %s  (b) microsocks %s  (c) pxcore+microsocks %s  c/a %.2f  c/b %.2f\n",
                    streams, rate(a).c_str(), rate(b).c_str(), rate(c).c_str(), c / a, c / b);
        corePortRates.push_back(c);
    }

    stop_proxy(0);
    measureMemory(memory, source.port());
    kill(microsocks, SIGTERM);
    waitpid(microsocks, nullptr, 0);
    std::remove(config.c_str());
    if (geteuid() != 0) {
        std::printf("captured path: not measured (network namespaces need root)\n");
        return 0;
    }
    // Two descriptors a connection on each side of the bursts, all in this process.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    return measureCaptured(corePortRates, false) ? 0 : 1;
}
