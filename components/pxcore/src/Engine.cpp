#include "Engine.h"

#include "Capture.h"
#include "Dns.h"
#include "Privilege.h"
#include "Socks5.h"
#include "Socks5Codec.h"
#include "StreamRead.h"
#include "UdpRelay.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

namespace pxcore
{

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace
{
// A client has this long from its first byte to a complete request; idle or dribbling ones are cut,
// so that they cannot hold the slots that real requests need.
constexpr auto handshakeLimit = 5s;
constexpr auto connectLimit = 15s;
// An established relay has no time limit (a quiet SSH session or a mail client's IDLE may stay silent
// for hours): keepalive probes, after this long without traffic, find a peer that is gone.
constexpr int keepaliveIdleSeconds = 60;
constexpr int keepaliveIntervalSeconds = 10;
constexpr int keepaliveProbes = 6;
// A UDP association of the loopback inbound has no stream to keep alive: it ends after this long idle.
constexpr auto idleLimit = 300s;
// DNS over TCP has a budget of its own and little time: any local program can open such sessions,
// and none may take the room of the captured connections.
constexpr auto dnsIdleLimit = 3s;
constexpr auto dnsQueryLimit = 2s;
// The upstream is asked at most once a second when nothing else showed it alive, and counts as
// gone once it has not answered for this long: a short drop of the uplink is ridden out.
constexpr auto upstreamProbeEvery = 1s;
constexpr auto upstreamRetryEvery = 250ms;
constexpr auto upstreamProbeLimit = 1500ms;
constexpr auto upstreamGoneAfter = 2500ms;
constexpr int refusedConnectsToFail = 3;
// After a burst the allocator keeps its pages at the high-water mark: they go back once this many
// connections have ended since the peak.
constexpr size_t trimAfterEnded = 64;

const auto awaitable = asio::experimental::as_tuple(asio::use_awaitable);

enum class Protocol
{
    socks5,
    httpConnect,
};

struct Request
{
    Protocol protocol = Protocol::socks5;
    std::string host;
    uint16_t port = 0;
    bool udpAssociate = false;
};
} // namespace

// One accepted client and, once routed, its remote side. Closed once; the watchdog closes it when the
// current phase's time limit passes without traffic.
struct Connection
{
    explicit Connection(tcp::socket socket)
        : client(std::move(socket)), remote(client.get_executor()), watchdog(client.get_executor())
    {
    }

    void touch() { lastActivity = std::chrono::steady_clock::now(); }

    // A new time limit, counted from now; the watchdog goes by it at once, also when it is shorter.
    void setLimit(std::chrono::steady_clock::duration duration)
    {
        limit = duration;
        touch();
        watchdog.cancel();
    }

    // No time limit from now on: the watchdog ends.
    void unlimit()
    {
        limit = std::chrono::steady_clock::duration::zero();
        watchdog.cancel();
    }

    // Closes with a reset on the client's side: its program learns at once that the connection ended,
    // and nothing it writes later goes anywhere.
    void abort()
    {
        std::error_code ignored;
        client.set_option(asio::socket_base::linger(true, 0), ignored);
        close();
    }

    void close()
    {
        if (closed)
            return;
        closed = true;
        std::error_code ignored;
        client.close(ignored);
        remote.close(ignored);
        watchdog.cancel();
    }

    tcp::socket client;
    tcp::socket remote;
    asio::steady_timer watchdog;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration limit = handshakeLimit;
    bool closed = false;
    // The connections of the thread that serves it, which it leaves when it ends; a DNS session or not.
    std::set<std::shared_ptr<Connection>>* registry = nullptr;
    bool dns = false;
};

struct Engine::Worker
{
    asio::io_context io{1};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> dnsSockets;
    Registry live;
    std::thread thread;

    // Closes its listeners and ends every connection it serves with a reset, on its own thread.
    void closeAll()
    {
        std::error_code ignored;
        for (const auto& acceptor : acceptors)
            acceptor->close(ignored);
        for (const auto& socket : dnsSockets)
            socket->close(ignored);
        for (const auto& connection : live)
            connection->abort();
        live.clear();
    }
};

namespace
{

asio::awaitable<void> watch(std::shared_ptr<Connection> connection)
{
    while (!connection->closed && connection->limit != std::chrono::steady_clock::duration::zero()) {
        const auto deadline = connection->lastActivity + connection->limit;
        if (std::chrono::steady_clock::now() >= deadline) {
            connection->close();
            co_return;
        }
        connection->watchdog.expires_at(deadline);
        co_await connection->watchdog.async_wait(awaitable);
    }
}

// Further on a host name is a C string (the resolver, the upstream): one with a NUL byte would be
// routed by its whole text but reached cut short.
bool hostNameIsClean(std::string_view host)
{
    return host.find('\0') == std::string_view::npos;
}

asio::awaitable<bool> send(tcp::socket& socket, const void* data, size_t size)
{
    const auto [error, written] = co_await asio::async_write(socket, asio::buffer(data, size), awaitable);
    co_return !error;
}

asio::awaitable<bool> sendSocksReply(tcp::socket& socket, uint8_t code)
{
    const std::vector<uint8_t> reply = socks5codec::encodeReply(code);
    co_return co_await send(socket, reply.data(), reply.size());
}

asio::awaitable<bool> sendHttpStatus(tcp::socket& socket, std::string_view status)
{
    const std::string reply = "HTTP/1.1 " + std::string(status) + "\r\n\r\n";
    co_return co_await send(socket, reply.data(), reply.size());
}

// SOCKS5 after its first byte: methods (we need "no authentication"), then one CONNECT or UDP
// ASSOCIATE request.
asio::awaitable<std::optional<Request>> readSocksRequest(tcp::socket& socket)
{
    namespace codec = socks5codec;
    std::vector<uint8_t> buffer{codec::version};
    const auto greeting = co_await codec::readMessage(socket, buffer, codec::parseGreeting);
    if (greeting.status != codec::Status::complete)
        co_return std::nullopt;
    const auto& methods = greeting.value;
    const bool noAuth = std::find(methods.begin(), methods.end(), codec::methodNone) != methods.end();
    const std::vector<uint8_t> choice =
        codec::encodeMethodChoice(noAuth ? codec::methodNone : codec::methodNoneAcceptable);
    if (!co_await send(socket, choice.data(), choice.size()) || !noAuth)
        co_return std::nullopt;

    buffer.clear();
    const auto parsed = co_await codec::readMessage(socket, buffer, codec::parseRequest);
    if (parsed.status == codec::Status::unsupportedAddress) {
        co_await sendSocksReply(socket, socks5::replyAddressNotSupported);
        co_return std::nullopt;
    }
    if (parsed.status != codec::Status::complete)
        co_return std::nullopt;
    Request request;
    request.udpAssociate = parsed.value.command == codec::commandUdpAssociate;
    if (parsed.value.command != codec::commandConnect && !request.udpAssociate) {
        co_await sendSocksReply(socket, socks5::replyCommandNotSupported);
        co_return std::nullopt;
    }
    request.host = parsed.value.destination.host;
    request.port = parsed.value.destination.port;
    if (!hostNameIsClean(request.host)) {
        co_await sendSocksReply(socket, socks5::replyGeneralFailure);
        co_return std::nullopt;
    }
    co_return request;
}

// "CONNECT host:port HTTP/1.1" and its headers, at most maxRequestSize bytes in all. The first byte
// has been read already.
asio::awaitable<std::optional<Request>> readHttpConnect(tcp::socket& socket, char first)
{
    asio::streambuf header(Engine::maxRequestSize);
    header.sputc(first);
    const auto [error, read] = co_await asio::async_read_until(socket, header, "\r\n\r\n", awaitable);
    if (error) {
        if (error == asio::error::not_found)
            co_await sendHttpStatus(socket, "431 Request Header Fields Too Large");
        co_return std::nullopt;
    }
    const std::string text(asio::buffers_begin(header.data()), asio::buffers_begin(header.data()) + read);
    const std::string_view line = std::string_view(text).substr(0, text.find("\r\n"));
    if (line.rfind("CONNECT ", 0) != 0) {
        co_await sendHttpStatus(socket, "405 Method Not Allowed");
        co_return std::nullopt;
    }
    const std::string_view target = line.substr(8, line.find(' ', 8) - 8);
    const size_t colon = target.rfind(':');
    Request request;
    request.protocol = Protocol::httpConnect;
    std::string_view host = colon == std::string_view::npos ? target : target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string_view portText = colon == std::string_view::npos ? "" : target.substr(colon + 1);
    unsigned port = 0;
    const auto [end, parseError] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (host.empty() || !hostNameIsClean(host) || parseError != std::errc() ||
        end != portText.data() + portText.size() || port == 0 || port > 65535) {
        co_await sendHttpStatus(socket, "400 Bad Request");
        co_return std::nullopt;
    }
    request.host = host;
    request.port = static_cast<uint16_t>(port);
    co_return request;
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Connection& connection)
{
    std::array<char, Engine::bufferSize> buffer;
    while (true) {
        const auto [readError, read] = co_await from.async_read_some(asio::buffer(buffer), awaitable);
        if (read > 0) {
            connection.touch();
            const auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), read), awaitable);
            if (writeError)
                break;
        }
        if (readError)
            break;
    }
    // The other direction may still carry the answer: pass the end on, keep the rest open.
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

uint8_t socksCodeFor(const std::error_code& error)
{
    if (error == asio::error::connection_refused)
        return socks5::replyConnectionRefused;
    if (error == asio::error::network_unreachable)
        return socks5::replyNetworkUnreachable;
    if (error == asio::error::host_unreachable || error == asio::error::host_not_found ||
        error == asio::error::host_not_found_try_again)
        return socks5::replyHostUnreachable;
    if (error == asio::error::timed_out || error == asio::error::operation_aborted)
        return socks5::replyTtlExpired;
    return socks5::replyGeneralFailure;
}

std::string_view httpStatusFor(uint8_t socksCode)
{
    return socksCode == socks5::replyTtlExpired ? "504 Gateway Timeout" : "502 Bad Gateway";
}

// The client's answer in its own protocol: success, or the failure that a SOCKS5 code names.
asio::awaitable<bool> answer(tcp::socket& socket, Protocol protocol, uint8_t code)
{
    if (protocol == Protocol::socks5)
        co_return co_await sendSocksReply(socket, code);
    const std::string_view status = code == socks5::replySucceeded ? "200 Connection established" : httpStatusFor(code);
    co_return co_await sendHttpStatus(socket, status);
}


// Closes the socket when the time runs out first; cancel() the timer when the work ended.
template <typename Socket>
std::shared_ptr<asio::steady_timer> closeAfter(std::shared_ptr<Socket> socket, std::chrono::steady_clock::duration limit)
{
    auto timer = std::make_shared<asio::steady_timer>(socket->get_executor(), limit);
    timer->async_wait([socket](std::error_code error) {
        if (!error) {
            std::error_code ignored;
            socket->close(ignored);
        }
    });
    return timer;
}

// Gives the allocator's free pages back to the system.
void trimMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Beyond the system's maximum only with CAP_NET_ADMIN; without it, as far as that maximum allows.
void enlargeReceiveBuffer([[maybe_unused]] asio::ip::udp::socket& socket)
{
#if defined(__linux__)
    const int descriptor = socket.native_handle();
    const int size = Engine::dnsReceiveBuffer;
    bool forced = false;
    PrivilegedThread::run(
        [&] { forced = setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0; });
    if (!forced)
        setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
#endif
}

void keepAlive(tcp::socket& socket)
{
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(__linux__)
    const int descriptor = socket.native_handle();
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &keepaliveIdleSeconds, sizeof keepaliveIdleSeconds);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &keepaliveIntervalSeconds, sizeof keepaliveIntervalSeconds);
    setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &keepaliveProbes, sizeof keepaliveProbes);
#endif
}

#if defined(__linux__)
// Where a redirected connection was going: the original destination that conntrack remembers.
std::optional<tcp::endpoint> originalDestination(tcp::socket& socket)
{
    // linux/netfilter_ipv4.h and linux/netfilter_ipv6/ip6_tables.h, which clash with netinet/in.h
    constexpr int soOriginalDst = 80;
    constexpr int ip6tSoOriginalDst = 80;
    std::error_code error;
    if (socket.local_endpoint(error).address().is_v6()) {
        sockaddr_in6 destination{};
        socklen_t length = sizeof destination;
        if (error || getsockopt(socket.native_handle(), SOL_IPV6, ip6tSoOriginalDst, &destination, &length) != 0)
            return std::nullopt;
        return tcp::endpoint(socks5codec::addressFromBytes(destination.sin6_addr.s6_addr), ntohs(destination.sin6_port));
    }
    sockaddr_in destination{};
    socklen_t length = sizeof destination;
    if (getsockopt(socket.native_handle(), SOL_IP, soOriginalDst, &destination, &length) != 0)
        return std::nullopt;
    const asio::ip::address_v4 address(ntohl(destination.sin_addr.s_addr));
    return tcp::endpoint(address, ntohs(destination.sin_port));
}
#else
std::optional<tcp::endpoint> originalDestination(tcp::socket&)
{
    return std::nullopt;
}
#endif

} // namespace

Engine::Engine(Config config) : config(std::move(config)) {}

Engine::~Engine()
{
    stop();
}

// Each relayed connection takes two descriptors: the capacity follows the descriptor limit, raised
// as far as the hard limit and maxDescriptors allow (the usual soft limit of 1,024 would allow about
// 500).
size_t Engine::raiseDescriptorLimit()
{
    constexpr size_t reserve = 64; // the program's own files and sockets
#if defined(__linux__)
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return (1024 - reserve) / 2;
    const rlim_t wanted = std::min<rlim_t>(files.rlim_max, maxDescriptors);
    if (files.rlim_cur < wanted) {
        files.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            getrlimit(RLIMIT_NOFILE, &files);
    }
    const size_t limit = static_cast<size_t>(std::min<rlim_t>(files.rlim_cur, maxDescriptors));
#else
    const size_t limit = maxDescriptors;
#endif
    return limit > reserve ? (limit - reserve) / 2 : 0;
}

bool Engine::start(const EngineOptions& options)
{
    capturing = options.capture;
    capacity = raiseDescriptorLimit();
    logLine(LogLevel::info, "room for " + std::to_string(capacity) + " connections");
    onlyCgroup = options.onlyCgroup;
    // The upstream is found once, before any capture: later look-ups would be captured themselves.
    {
        const Outbound& upstream = config.upstream();
        tcp::resolver resolver(io);
        std::error_code error;
        const auto results = resolver.resolve(upstream.host, std::to_string(upstream.port), error);
        for (const auto& result : results)
            upstreamEndpoints.push_back(result.endpoint());
        if (error || upstreamEndpoints.empty()) {
            logLine(LogLevel::error, "cannot resolve the upstream: " + error.message());
            return false;
        }
        // An upstream on this machine has its own connections captured when the whole machine is.
        upstreamIsLocal =
            capturing && !onlyCgroup &&
            std::any_of(upstreamEndpoints.begin(), upstreamEndpoints.end(), [this](const tcp::endpoint& endpoint) {
                return isLocalAddress(endpoint.address(), io.get_executor());
            });
    }

    udpRelay = std::make_unique<UdpRelay>(io, udpSettings());

    std::error_code error;
    if (options.inbound) {
        const tcp::endpoint& listen = *options.inbound;
        acceptor.open(listen.protocol(), error);
#if !defined(_WIN32)
        // On Windows it would let this bind succeed on a port that another socket listens on.
        if (!error)
            acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
        if (!error)
            acceptor.bind(listen, error);
        if (!error)
            acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            logLine(LogLevel::error, "cannot listen on " + listen.address().to_string() + ":" +
                                         std::to_string(listen.port()) + ": " + error.message());
            acceptor.close(error);
            return false;
        }
        listenPort = acceptor.local_endpoint().port();
        listenerPorts.push_back(listenPort);
        asio::co_spawn(io, acceptLoop(acceptor, &Engine::serve, live), asio::detached);
        logLine(LogLevel::info, "listening on " + listen.address().to_string() + ":" + std::to_string(listenPort));
    }
    if (capturing && !bindCapture()) {
        closeListeners();
        return false;
    }
    upstreamSeen = std::chrono::steady_clock::now();
    asio::co_spawn(io, watchUpstream(), asio::detached);
    isRunning = true;
    thread = std::thread([this] {
        try {
            io.run();
        } catch (const std::exception& failure) {
            logLine(LogLevel::error, std::string("engine stopped: ") + failure.what());
        }
        isRunning = false;
    });
    for (const auto& worker : workers) {
        worker->thread = std::thread([this, &io = worker->io] {
            try {
                io.run();
            } catch (const std::exception& failure) {
                logLine(LogLevel::error, std::string("an engine thread stopped: ") + failure.what());
                isRunning = false;
            }
        });
    }
    return true;
}

namespace
{

// A transparent listener and a DNS listener (UDP and TCP on one port number) on a loopback address.
std::error_code bindListeners(const asio::ip::address& loopback, tcp::acceptor& transparent,
                              asio::ip::udp::socket& dnsUdp, tcp::acceptor& dnsTcp)
{
    std::error_code error;
    transparent.open(loopback.is_v6() ? tcp::v6() : tcp::v4(), error);
    if (!error)
        transparent.bind(tcp::endpoint(loopback, 0), error);
    if (!error)
        transparent.listen(asio::socket_base::max_listen_connections, error);
    // The UDP port first, then TCP on the same number.
    for (int attempt = 0; !error && attempt < 8; ++attempt) {
        std::error_code ignored;
        dnsUdp.close(ignored);
        dnsTcp.close(ignored);
        dnsUdp.open(loopback.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), error);
        if (!error)
            dnsUdp.bind(asio::ip::udp::endpoint(loopback, 0), error);
        if (error)
            break;
        dnsTcp.open(loopback.is_v6() ? tcp::v6() : tcp::v4(), error);
        if (!error)
            dnsTcp.bind(tcp::endpoint(loopback, dnsUdp.local_endpoint().port()), error);
        if (!error)
            dnsTcp.listen(asio::socket_base::max_listen_connections, error);
        if (error == asio::error::address_in_use)
            error.clear();
        else
            break;
    }
    if (!error && !dnsTcp.is_open())
        error = asio::error::address_in_use;
    if (error) {
        std::error_code ignored;
        transparent.close(ignored);
        dnsUdp.close(ignored);
        dnsTcp.close(ignored);
    }
    return error;
}

#if defined(__linux__)
// A forwarded listener: bound on the wildcard address, listening only once the capture guards it.
void bindForwarded(tcp::acceptor& forwarded, const tcp& family)
{
    std::error_code error;
    forwarded.open(family, error);
    if (!error && family == tcp::v6())
        forwarded.set_option(asio::ip::v6_only(true), error);
    if (!error)
        forwarded.bind(tcp::endpoint(family, 0), error);
    if (error) {
        logLine(LogLevel::warning,
                std::string("no listener for forwarded ") + (family == tcp::v6() ? "IPv6" : "IPv4") + " TCP (" +
                    error.message() + "): it is refused");
        forwarded.close(error);
    }
}
#endif

} // namespace

// The transparent listeners and the DNS listeners on loopback, then the capture that feeds them.
// IPv6 has listeners of its own on ::1; without them (a machine without IPv6) the capture refuses
// IPv6. The TUN device takes UDP: the whole machine's, or the listed programs' once switched on.
bool Engine::bindCapture()
{
    const std::error_code error = bindListeners(asio::ip::address_v4::loopback(), transparent, dnsUdp, dnsTcp);
    if (error) {
        logLine(LogLevel::error, "cannot listen for the capture: " + error.message());
        return false;
    }
    const std::error_code error6 = bindListeners(asio::ip::address_v6::loopback(), transparent6, dnsUdp6, dnsTcp6);
    if (error6)
        logLine(LogLevel::warning, "no IPv6 listeners (" + error6.message() + "): IPv6 is refused");
    for (tcp::acceptor* listener : {&transparent, &dnsTcp, &transparent6, &dnsTcp6}) {
        std::error_code ignored;
        if (listener->is_open())
            listenerPorts.push_back(listener->local_endpoint(ignored).port());
    }
    for (asio::ip::udp::socket* socket : {&dnsUdp, &dnsUdp6}) {
        if (socket->is_open())
            enlargeReceiveBuffer(*socket);
    }

    CaptureSpec spec;
    spec.tcpPort = transparent.local_endpoint().port();
    spec.dnsPort = dnsUdp.local_endpoint().port();
    if (transparent6.is_open()) {
        spec.tcpPort6 = transparent6.local_endpoint().port();
        spec.dnsPort6 = dnsUdp6.local_endpoint().port();
    }
    spec.socketMark = socketMark;
    spec.onlyCgroup = onlyCgroup;
    for (const auto& endpoint : upstreamEndpoints)
        spec.exempt.push_back({endpoint.address(), endpoint.port()});
#if defined(__linux__)
    if (!onlyCgroup) {
        bindForwarded(forwarded, tcp::v4());
        if (transparent6.is_open())
            bindForwarded(forwarded6, tcp::v6());
        spec.forwardedPort = forwarded.is_open() ? forwarded.local_endpoint().port() : 0;
        spec.forwardedPort6 = forwarded6.is_open() ? forwarded6.local_endpoint().port() : 0;
        for (const uint16_t port : {spec.forwardedPort, spec.forwardedPort6}) {
            if (port != 0)
                listenerPorts.push_back(port);
        }
    }
    if (!startWorkers())
        return false;
    if (!config.tun.empty())
        openTun(spec);
    std::string why;
    capture = Capture::install(spec, why);
    if (!capture) {
        logLine(LogLevel::error, why);
        std::error_code ignored;
        tunStream.close(ignored);
        tun.reset();
        workers.clear();
        return false;
    }
    if (tun)
        asio::co_spawn(io, tunLoop(), asio::detached);
    // Forwarded connections, on the engine's first thread.
    for (tcp::acceptor* listener : {&forwarded, &forwarded6}) {
        std::error_code error;
        if (listener->is_open())
            listener->listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            logLine(LogLevel::warning, "cannot listen for forwarded TCP (" + error.message() + "): it is refused");
            listener->close(error);
        }
        if (listener->is_open())
            asio::co_spawn(io, acceptLoop(*listener, &Engine::serveForwarded, live), asio::detached);
    }
    return true;
#else
    logLine(LogLevel::error, "this platform has no capture");
    return false;
#endif
}

// The workers, each with its own descriptors of the capture's listeners (whose first ones, on the
// engine's own thread, close then). Their threads start with the engine's.
bool Engine::startWorkers()
{
#if defined(__linux__)
    const size_t count = std::max(2u, std::thread::hardware_concurrency());
    std::error_code error;
    for (size_t i = 0; i < count && !error; ++i) {
        auto worker = std::make_unique<Worker>();
        const auto copy = [&](auto& original, auto& into) {
            if (error || !original.is_open())
                return;
            const int descriptor = fcntl(original.native_handle(), F_DUPFD_CLOEXEC, 0);
            if (descriptor < 0) {
                error = std::error_code(errno, std::generic_category());
                return;
            }
            const auto protocol = original.local_endpoint(error).protocol();
            into.emplace_back(std::make_unique<typename std::decay_t<decltype(original)>>(worker->io));
            if (!error)
                into.back()->assign(protocol, descriptor, error);
            if (error)
                ::close(descriptor);
        };
        copy(transparent, worker->acceptors);
        copy(transparent6, worker->acceptors);
        const size_t relaying = worker->acceptors.size();
        copy(dnsTcp, worker->acceptors);
        copy(dnsTcp6, worker->acceptors);
        copy(dnsUdp, worker->dnsSockets);
        copy(dnsUdp6, worker->dnsSockets);
        if (error)
            break;
        for (size_t j = 0; j < worker->acceptors.size(); ++j) {
            const ServeOne serveOne = j < relaying ? &Engine::serveCaptured : &Engine::dnsTcpSession;
            asio::co_spawn(worker->io, acceptLoop(*worker->acceptors[j], serveOne, worker->live), asio::detached);
        }
        for (const auto& socket : worker->dnsSockets)
            asio::co_spawn(worker->io, dnsUdpLoop(*socket), asio::detached);
        workers.push_back(std::move(worker));
    }
    std::error_code ignored;
    for (tcp::acceptor* listener : {&transparent, &dnsTcp, &transparent6, &dnsTcp6})
        listener->close(ignored);
    dnsUdp.close(ignored);
    dnsUdp6.close(ignored);
    if (error) {
        logLine(LogLevel::error, "cannot start the engine's threads: " + error.message());
        workers.clear();
        return false;
    }
    return true;
#else
    return false;
#endif
}

bool Engine::stop()
{
    if (!thread.joinable())
        return false;
    const bool wasRunning = isRunning;
    // Every socket closes while the capture still holds: a captured program gets its reset through
    // the translation its connection was made with (without it, the connection would stay open and
    // a later write would leave untranslated, past the line), and a new flow meets a closed port.
    // Each thread closes its own.
    for (const auto& worker : workers) {
        asio::post(worker->io, [&worker = *worker] {
            worker.closeAll();
            worker.io.stop();
        });
    }
    asio::post(io, [this] {
        std::error_code ignored;
        closeListeners();
#if defined(__linux__)
        tunStream.close(ignored);
#endif
        upstreamTimer.cancel();
        if (udpRelay)
            udpRelay->closeAll();
        for (const auto& connection : live)
            connection->abort();
        live.clear();
        io.stop();
    });
    thread.join();
    for (const auto& worker : workers) {
        if (worker->thread.joinable())
            worker->thread.join();
    }
    workers.clear();
    // The device first: while the table stays, UDP meant for it is refused rather than sent direct.
    tun.reset();
    capture.reset();
    trimMemory();
    isRunning = false;
    listenPort = 0;
    return wasRunning;
}

bool Engine::setListedUdp(bool on)
{
    std::string why;
    if (!onlyCgroup || !capture || !capture->setListedUdp(on, why)) {
        logLine(LogLevel::error, why.empty() ? "UDP is switched for listed programs only" : why);
        return false;
    }
    return true;
}

void Engine::closeListeners()
{
    std::error_code ignored;
    for (tcp::acceptor* listener : {&acceptor, &transparent, &dnsTcp, &transparent6, &dnsTcp6, &forwarded, &forwarded6})
        listener->close(ignored);
    dnsUdp.close(ignored);
    dnsUdp6.close(ignored);
}

void Engine::markSocket([[maybe_unused]] int descriptor) const
{
#if defined(__linux__)
    if (!capturing)
        return;
    // SO_MARK takes CAP_NET_ADMIN, which only the privileged thread holds.
    int failed = 0;
    PrivilegedThread::run([&] {
        const uint32_t mark = socketMark;
        failed = setsockopt(descriptor, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
    });
    if (failed)
        logLine(LogLevel::error, std::string("cannot mark a socket: ") + std::strerror(failed));
#endif
}

// Accepts on one listener and serves each connection with serveOne on the listener's thread, within
// the engine's capacity; live holds it meanwhile.
asio::awaitable<void> Engine::acceptLoop(tcp::acceptor& from, ServeOne serveOne, Registry& live)
{
    bool warned = false;
    while (from.is_open()) {
        auto [error, socket] = co_await from.async_accept(awaitable);
        if (error) {
            if (error == asio::error::operation_aborted || !from.is_open())
                co_return;
            // Out of descriptors or memory: wait a little rather than spin, and say so once.
            if (!warned)
                logLine(LogLevel::warning, "accept failed: " + error.message());
            warned = true;
            asio::steady_timer pause(from.get_executor(), 100ms);
            co_await pause.async_wait(awaitable);
            continue;
        }
        warned = false;
        const bool dns = serveOne == &Engine::dnsTcpSession;
        std::atomic<size_t>& open = dns ? dnsTcpOpen : relayedOpen;
        if (open.fetch_add(1) >= (dns ? dnsTcpBudget : capacity)) {
            --open;
            // A reset, so that the program can tell a refusal from an answer that ended.
            if (dns)
                logLine(LogLevel::warning, "too many DNS sessions; one refused");
            else if (!capacityReached.exchange(true))
                logLine(LogLevel::warning,
                        "at the limit of " + std::to_string(capacity) + " connections: the ones past it are refused");
            std::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            continue;
        }
        const size_t now = relayedOpen + dnsTcpOpen;
        for (size_t peak = livePeak; now > peak && !livePeak.compare_exchange_weak(peak, now);) {
        }
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket));
        connection->registry = &live;
        connection->dns = dns;
        live.insert(connection);
        asio::co_spawn(from.get_executor(), watch(connection), asio::detached);
        asio::co_spawn(from.get_executor(), (this->*serveOne)(connection), asio::detached);
    }
}

// A connection's end, on the thread that served it.
void Engine::ended(const std::shared_ptr<Connection>& connection)
{
    // Gone already when a stop closed it.
    if (connection->registry->erase(connection) == 0)
        return;
    --(connection->dns ? dnsTcpOpen : relayedOpen);
}

asio::awaitable<void> Engine::serve(std::shared_ptr<Connection> connection)
{
    // A failed line stays refused until it is stopped.
    if (!upstreamAnswers) {
        connection->abort();
        ended(connection);
        co_return;
    }
    connection->setLimit(handshakeLimit);
    std::array<char, 1> first{};
    const auto [error, read] = co_await asio::async_read(connection->client, asio::buffer(first), awaitable);
    std::optional<Request> request;
    if (!error && first[0] == 0x05)
        request = co_await readSocksRequest(connection->client);
    else if (!error)
        request = co_await readHttpConnect(connection->client, first[0]);
    if (request && request->udpAssociate) {
        co_await serveUdpAssociate(connection);
    } else if (request) {
        connection->setLimit(connectLimit);
        const Request& r = *request;
        const std::string host = r.host;
        const uint8_t outcome = co_await openRoute(*connection, host, r.port);
        // The watchdog or a stop may have closed it meanwhile.
        if (!connection->closed && co_await answer(connection->client, r.protocol, outcome) &&
            outcome == socks5::replySucceeded)
            co_await relay(connection);
    }
    connection->close();
    ended(connection);
}

// A connection the capture redirected here: relayed by the name behind a fake address, else by
// the address itself. One that was not redirected (a direct connection to the listener), and one that
// would only come back here (see comesBack), is refused.
asio::awaitable<void> Engine::serveCaptured(std::shared_ptr<Connection> connection)
{
    connection->setLimit(connectLimit);
    const auto original = originalDestination(connection->client);
    std::optional<std::string> host;
    std::optional<uint32_t> fake;
    // A failed line stays refused until it is stopped: nothing goes direct meanwhile.
    if (original && !original->address().is_loopback() && upstreamAnswers) {
        const uint32_t address = original->address().is_v4() ? original->address().to_v4().to_uint() : 0;
        if (!FakeIpPool::contains(address))
            host = original->address().to_string();
        else if ((host = fakeIps->opened(address)))
            fake = address;
    }
    if (!host || comesBack(*original, *host, connection->client.get_executor())) {
        connection->abort();
    } else {
        const std::string name = *host;
        const uint8_t outcome = co_await openRoute(*connection, name, original->port());
        if (outcome == socks5::replySucceeded && !connection->closed)
            co_await relay(connection);
        else
            connection->abort();
    }
    if (fake)
        fakeIps->closed(*fake);
    connection->close();
    ended(connection);
}

// A connection that this machine forwarded for another: its DNS over TCP is answered here (within the
// DNS sessions' budget), anything else goes as the machine's own.
asio::awaitable<void> Engine::serveForwarded(std::shared_ptr<Connection> connection)
{
    const auto original = originalDestination(connection->client);
    if (!original || original->port() != 53) {
        co_await serveCaptured(connection);
    } else if (dnsTcpOpen.fetch_add(1) >= dnsTcpBudget) {
        --dnsTcpOpen;
        logLine(LogLevel::warning, "too many DNS sessions; one refused");
        connection->abort();
        ended(connection);
    } else {
        // Counted as a DNS session from here on, not as a relayed connection.
        --relayedOpen;
        connection->dns = true;
        co_await dnsTcpSession(connection);
    }
}

// Whether relaying a captured connection would only bring it back here, over and over: to one of the
// engine's own listeners on an address of this machine, or, when the upstream runs on this machine
// (its own connections are captured too), to what the upstream is being asked for at this moment.
bool Engine::comesBack(const tcp::endpoint& original, const std::string& host, const asio::any_io_executor& executor)
{
    const uint16_t port = original.port();
    const bool listener = std::find(listenerPorts.begin(), listenerPorts.end(), port) != listenerPorts.end();
    bool asked = false;
    if (upstreamIsLocal) {
        std::lock_guard lock(upstreamState);
        asked = askedOfUpstream.count({host, port}) > 0;
    }
    const bool loops = (listener && isLocalAddress(original.address(), executor)) || asked;
    if (loops)
        logLine(LogLevel::warning,
                "a connection to " + host + ":" + std::to_string(port) + " would come back to the capture; refused");
    return loops;
}

// Whether the address is one of this machine's: only those can be bound.
bool Engine::isLocalAddress(const asio::ip::address& address, const asio::any_io_executor& executor)
{
    if (address.is_loopback())
        return true;
    asio::ip::udp::socket probe(executor);
    std::error_code error;
    probe.open(address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), error);
    if (!error)
        probe.bind(asio::ip::udp::endpoint(address, 0), error);
    return !error;
}

// The line's own upstream, by name or address: reached directly, never through itself.
bool Engine::isUpstream(const std::string& host, uint16_t port) const
{
    const Outbound& upstream = config.upstream();
    if (port != upstream.port)
        return false;
    if (host.size() == upstream.host.size() &&
        std::equal(host.begin(), host.end(), upstream.host.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
        return true;
    std::error_code error;
    const auto address = asio::ip::make_address(host, error);
    return !error && std::any_of(upstreamEndpoints.begin(),
                                 upstreamEndpoints.end(),
                                 [&](const tcp::endpoint& endpoint) { return endpoint.address() == address; });
}

// Opens the socket itself, so that it carries the mark before its first packet.
asio::awaitable<std::error_code> Engine::connectOut(tcp::socket& socket, std::vector<tcp::endpoint> endpoints)
{
    std::error_code error = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        std::error_code ignored;
        socket.close(ignored);
        socket.open(endpoint.protocol(), error);
        if (error)
            continue;
        markSocket(socket.native_handle());
        std::tie(error) = co_await socket.async_connect(endpoint, awaitable);
        if (!error)
            co_return error;
    }
    co_return error;
}

// A direct destination by name. Captured, the system's resolver would answer with our own fake
// addresses, so the configuration's DNS servers are asked, from a marked socket.
asio::awaitable<std::vector<tcp::endpoint>> Engine::resolveDirect(std::string host, uint16_t port)
{
    std::vector<tcp::endpoint> endpoints;
    const auto executor = co_await asio::this_coro::executor;
    std::error_code error;
    const auto literal = asio::ip::make_address(host, error);
    if (!error) {
        endpoints.emplace_back(literal, port);
        co_return endpoints;
    }
    if (!capturing) {
        tcp::resolver resolver(executor);
        const std::string service = std::to_string(port);
        const auto [resolveError, results] = co_await resolver.async_resolve(host, service, awaitable);
        for (const auto& result : results)
            endpoints.push_back(result.endpoint());
        co_return endpoints;
    }
    for (const std::string& server : config.dnsServers) {
        const auto address = asio::ip::make_address(server, error);
        if (error)
            continue;
        auto socket = std::make_shared<asio::ip::udp::socket>(executor);
        socket->open(address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), error);
        if (error)
            continue;
        markSocket(socket->native_handle());
        const uint16_t id = nextDnsId++;
        const std::vector<uint8_t> query = dns::buildQuery(id, host);
        if (query.empty())
            co_return endpoints;
        const auto timer = closeAfter(socket, dnsQueryLimit);
        const asio::ip::udp::endpoint to(address, 53);
        const auto [sendError, sent] = co_await socket->async_send_to(asio::buffer(query), to, awaitable);
        std::array<uint8_t, 1500> buffer;
        while (!sendError && socket->is_open()) {
            asio::ip::udp::endpoint from;
            const auto [receiveError, received] =
                co_await socket->async_receive_from(asio::buffer(buffer), from, awaitable);
            if (receiveError)
                break;
            if (from != to)
                continue;
            const auto addresses = dns::parseAddresses(std::span(buffer.data(), received), id);
            if (!addresses)
                continue;
            for (const auto& bytes : *addresses)
                endpoints.emplace_back(asio::ip::address_v4(bytes), port);
            break;
        }
        timer->cancel();
        if (!endpoints.empty())
            co_return endpoints;
    }
    co_return endpoints;
}

// Connects the remote side, straight to the destination or through the upstream. Answers the SOCKS5
// reply code: succeeded, or why not.
asio::awaitable<uint8_t> Engine::openRoute(Connection& connection, const std::string& host, uint16_t port)
{
    const std::string& name = config.route(host);
    const Outbound& outbound = config.outbounds.at(name);
    const bool toUpstream = isUpstream(host, port);
    const bool direct = outbound.kind == Outbound::Kind::direct || toUpstream;
    logLine(LogLevel::debug, host + ":" + std::to_string(port) + " via " + (toUpstream ? "the upstream itself" : name));

    uint8_t failure = socks5::replySucceeded;
    std::vector<tcp::endpoint> endpoints = upstreamEndpoints;
    if (direct && !toUpstream) {
        const std::string target = host;
        endpoints = co_await resolveDirect(target, port);
    }
    if (endpoints.empty()) {
        failure = socks5::replyHostUnreachable;
    } else {
        const std::error_code connectError = co_await connectOut(connection.remote, endpoints);
        if (connectError)
            failure = socksCodeFor(connectError);
    }
    if (failure == socks5::replySucceeded && !direct) {
        socks5::Result result = co_await socks5::handshake(connection.remote, outbound.username, outbound.password);
        if (result.outcome == socks5::Outcome::ok) {
            upstreamSaid(result);
            std::multiset<std::pair<std::string, uint16_t>>::iterator asked;
            {
                std::lock_guard lock(upstreamState);
                asked = askedOfUpstream.emplace(host, port);
            }
            result = co_await socks5::connect(connection.remote, host, port);
            {
                std::lock_guard lock(upstreamState);
                askedOfUpstream.erase(asked);
            }
        }
        upstreamSaid(result);
        if (result.outcome != socks5::Outcome::ok)
            failure = result.outcome == socks5::Outcome::connectFailed ? result.reply : socks5::replyGeneralFailure;
    }
    if (failure == socks5::replySucceeded) {
        std::error_code ignored;
        connection.remote.set_option(tcp::no_delay(true), ignored);
    } else {
        logLine(LogLevel::warning, "cannot reach " + host + ":" + std::to_string(port) + " via " + name);
    }
    co_return failure;
}

asio::awaitable<void> Engine::relay(std::shared_ptr<Connection> connection)
{
    connection->unlimit();
    keepAlive(connection->client);
    keepAlive(connection->remote);
    co_await (pump(connection->client, connection->remote, *connection) &&
              pump(connection->remote, connection->client, *connection));
}

// The machine's DNS while capturing: every A question gets a fake address, which stands for the
// name while programs use it (SERVFAIL when every address is held); AAAA and every other type get an empty answer, so
// that programs connect over IPv4, by name, through the capture.
std::vector<uint8_t> Engine::answerDns(std::span<const uint8_t> query)
{
    const auto question = dns::parseQuestion(query);
    if (!question || !question->isQuery)
        return {};
    if (question->opcode != 0)
        return dns::buildAnswer(*question, dns::rcodeNotImplemented);
    if (question->type != dns::typeA || question->klass != dns::classIn || question->name.empty())
        return dns::buildAnswer(*question, dns::rcodeNoError);
    // Every address is held by a name that a program may still use: none is taken from it.
    const auto fake = fakeIps->addressFor(question->name);
    if (!fake)
        return dns::buildAnswer(*question, dns::rcodeServerFailure);
    return dns::buildAnswer(*question, dns::rcodeNoError, asio::ip::address_v4(*fake).to_bytes());
}

asio::awaitable<void> Engine::dnsUdpLoop(asio::ip::udp::socket& socket)
{
    std::array<uint8_t, 1500> buffer;
    while (socket.is_open()) {
        asio::ip::udp::endpoint peer;
        const auto [error, read] = co_await socket.async_receive_from(asio::buffer(buffer), peer, awaitable);
        if (error) {
            if (error == asio::error::operation_aborted || !socket.is_open())
                co_return;
            continue;
        }
        const std::vector<uint8_t> reply = answerDns(std::span(buffer.data(), read));
        if (!reply.empty())
            co_await socket.async_send_to(asio::buffer(reply), peer, awaitable);
    }
}

// DNS over TCP: messages with a two-byte length, as many as the client sends.
asio::awaitable<void> Engine::dnsTcpSession(std::shared_ptr<Connection> connection)
{
    connection->setLimit(dnsIdleLimit);
    std::vector<uint8_t> message;
    while (!connection->closed) {
        std::array<uint8_t, 2> length{};
        auto [error, read] = co_await asio::async_read(connection->client, asio::buffer(length), awaitable);
        if (error)
            break;
        message.resize(static_cast<size_t>(length[0] << 8 | length[1]));
        std::tie(error, read) = co_await asio::async_read(connection->client, asio::buffer(message), awaitable);
        if (error)
            break;
        connection->touch();
        std::vector<uint8_t> reply = answerDns(message);
        if (reply.empty())
            break;
        const std::array<uint8_t, 2> prefix{static_cast<uint8_t>(reply.size() >> 8),
                                            static_cast<uint8_t>(reply.size() & 0xff)};
        reply.insert(reply.begin(), prefix.begin(), prefix.end());
        if (!co_await send(connection->client, reply.data(), reply.size()))
            break;
    }
    connection->close();
    ended(connection);
}

// Asks the upstream once a second when nothing else showed it alive, and sooner again after a probe
// that failed. The line fails once the upstream has not answered for upstreamGoneAfter, and at once
// when it refuses the credentials.
asio::awaitable<void> Engine::watchUpstream()
{
    std::chrono::steady_clock::duration wait = upstreamProbeEvery;
    while (upstreamAnswers) {
        upstreamTimer.expires_after(wait);
        const auto [error] = co_await upstreamTimer.async_wait(awaitable);
        if (error || !upstreamAnswers)
            co_return;
        const size_t open = relayedOpen + dnsTcpOpen;
        if (livePeak > open && livePeak - open >= trimAfterEnded) {
            trimMemory();
            livePeak = open;
        }
        wait = upstreamProbeEvery;
        const auto seen = [this] {
            std::lock_guard lock(upstreamState);
            return upstreamSeen;
        };
        if (std::chrono::steady_clock::now() - seen() < upstreamProbeEvery)
            continue;
        const socks5::Outcome outcome = co_await probeUpstream();
        if (outcome == socks5::Outcome::ok) {
            std::lock_guard lock(upstreamState);
            upstreamSeen = std::chrono::steady_clock::now();
        } else if (outcome == socks5::Outcome::authRefused) {
            lineFailed("the upstream refused the credentials");
        } else if (std::chrono::steady_clock::now() - seen() >= upstreamGoneAfter) {
            lineFailed("the upstream stopped answering");
        } else {
            wait = upstreamRetryEvery;
        }
    }
}

// What a relayed connection does first: a SOCKS5 greeting and the authentication, within the limit.
asio::awaitable<socks5::Outcome> Engine::probeUpstream()
{
    auto socket = std::make_shared<tcp::socket>(io);
    const auto timer = closeAfter(socket, upstreamProbeLimit);
    socks5::Outcome outcome = socks5::Outcome::unreachable;
    if (!co_await connectOut(*socket, upstreamEndpoints)) {
        const Outbound& upstream = config.upstream();
        outcome = (co_await socks5::handshake(*socket, upstream.username, upstream.password)).outcome;
    }
    // Closed by the time limit mid-way, the answer counts as none.
    if (!socket->is_open())
        outcome = socks5::Outcome::unreachable;
    timer->cancel();
    std::error_code ignored;
    socket->close(ignored);
    co_return outcome;
}

// The line no longer counts as running, and refuses every captured connection until it is stopped.
void Engine::lineFailed(const std::string& why)
{
    if (!upstreamAnswers.exchange(false))
        return;
    logLine(LogLevel::error, why);
    asio::post(io, [this] { upstreamTimer.cancel(); });
}

// What a relayed connection learned of the upstream: refused credentials fail the line at once, and
// so does a run of CONNECT requests that it refuses to relay at all, with no success between.
void Engine::upstreamSaid(const socks5::Result& result)
{
    std::lock_guard lock(upstreamState);
    if (result.outcome == socks5::Outcome::ok) {
        upstreamSeen = std::chrono::steady_clock::now();
        refusedConnects = 0;
    } else if (result.outcome == socks5::Outcome::authRefused) {
        lineFailed("the upstream refused the credentials");
    } else if (result.outcome == socks5::Outcome::connectFailed) {
        upstreamSeen = std::chrono::steady_clock::now();
        const bool refusesAll = result.reply == socks5codec::replyNotAllowed || result.reply == socks5::replyCommandNotSupported;
        refusedConnects = refusesAll ? refusedConnects + 1 : 0;
        if (refusedConnects >= refusedConnectsToFail)
            lineFailed("the upstream refuses to relay");
    }
}

UdpRelay::Settings Engine::udpSettings()
{
    const Outbound& upstream = config.upstream();
    UdpRelay::Settings settings;
    settings.upstream = upstreamEndpoints;
    const bool v6 = upstream.host.find(':') != std::string::npos;
    settings.upstreamName = (v6 ? "[" + upstream.host + "]" : upstream.host) + ":" + std::to_string(upstream.port);
    settings.username = upstream.username;
    settings.password = upstream.password;
    settings.overTcp = upstream.udpOverTcp;
    settings.markSocket = [this](int descriptor) { markSocket(descriptor); };
    settings.resolveDirect = [this](std::string host, uint16_t port) { return resolveDirect(std::move(host), port); };
    return settings;
}

// UDP ASSOCIATE on the inbound: a socket beside the inbound takes the client's datagrams (from the
// address of its TCP connection only), and each goes on by the rules like a connection. The
// association lasts as long as its TCP connection.
asio::awaitable<void> Engine::serveUdpAssociate(std::shared_ptr<Connection> connection)
{
    std::error_code error;
    const auto local = connection->client.local_endpoint(error);
    const auto peer = connection->client.remote_endpoint(error);
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    if (!error)
        socket->open(local.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
    if (!error)
        socket->bind(asio::ip::udp::endpoint(local.address(), 0), error);
    if (!error)
        socket->non_blocking(true, error);
    const auto bound = error ? asio::ip::udp::endpoint() : socket->local_endpoint(error);
    const std::vector<uint8_t> reply =
        socks5codec::encodeReply(error ? socks5::replyGeneralFailure : socks5::replySucceeded,
                                 socks5codec::Address::of(bound.address().to_string(), bound.port()));
    if (co_await send(connection->client, reply.data(), reply.size()) && !error) {
        connection->setLimit(idleLimit);
        asio::co_spawn(io, inboundDatagrams(connection, socket, peer.address()), asio::detached);
        std::array<char, 256> ignored;
        while (!connection->closed) {
            const auto [readError, read] = co_await connection->client.async_read_some(asio::buffer(ignored), awaitable);
            if (readError)
                break;
        }
    }
    std::error_code ignored;
    socket->close(ignored);
}

asio::awaitable<void> Engine::inboundDatagrams(std::shared_ptr<Connection> connection,
                                               std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::address peer)
{
    // Answers go back with the destination the client named in the header.
    const UdpRelay::Deliver deliver = [socket](const UdpFlow& flow, std::span<const uint8_t> payload) {
        const auto header = socks5codec::encodeUdpHeader(socks5codec::Address::of(flow.host, flow.port));
        if (!header)
            return;
        const std::array<asio::const_buffer, 2> datagram{asio::buffer(*header),
                                                         asio::buffer(payload.data(), payload.size())};
        std::error_code ignored;
        socket->send_to(datagram, flow.source, 0, ignored);
    };
    std::vector<uint8_t> buffer(UdpRelay::maxPayload + 262);
    std::optional<asio::ip::udp::endpoint> client;
    while (socket->is_open()) {
        asio::ip::udp::endpoint from;
        const auto [error, read] = co_await socket->async_receive_from(asio::buffer(buffer), from, awaitable);
        if (error) {
            if (error == asio::error::operation_aborted || !socket->is_open())
                break;
            continue;
        }
        if (from.address() != peer || (client && from != *client))
            continue;
        const auto datagram = std::span<const uint8_t>(buffer.data(), read);
        const auto header = socks5codec::parseUdpHeader(datagram);
        if (header.status != socks5codec::Status::complete || header.value.fragment != 0 ||
            !hostNameIsClean(header.value.address.host))
            continue;
        client = from;
        connection->touch();
        const socks5codec::Address& to = header.value.address;
        const bool direct = config.outbounds.at(config.route(to.host)).kind == Outbound::Kind::direct;
        udpRelay->send(UdpFlow{from, to.host, to.port}, datagram.subspan(header.size), direct, deliver);
    }
}

#if defined(__linux__)
// The TUN device that the capture's UDP goes to, when the line names one and the kernel makes it;
// without it that UDP stays refused.
void Engine::openTun(CaptureSpec& spec)
{
    std::string why;
    const auto line = TunLine::parse(config.tun, why);
    if (line)
        tun = TunDevice::open(*line, tunMark, why);
    std::error_code error;
    if (tun) {
        // Its own descriptor: the device goes once both are closed.
        const int copy = fcntl(tun->descriptor(), F_DUPFD_CLOEXEC, 0);
        if (copy >= 0)
            tunStream.assign(copy, error);
        else
            error = std::error_code(errno, std::generic_category());
        // A write that would wait drops the answer instead, as a full network would.
        if (!error)
            tunStream.non_blocking(true, error);
    }
    if (!tun || error) {
        logLine(LogLevel::error, (tun ? error.message() : why) + ": UDP other than DNS is refused");
        tunStream.close(error);
        tun.reset();
        return;
    }
    spec.tunDevice = tun->name();
    spec.tunMark = tunMark;
}

// Reads the packets that the capture routed to the device, one a read.
asio::awaitable<void> Engine::tunLoop()
{
    std::vector<uint8_t> buffer(udppacket::maxPacket);
    while (tunStream.is_open()) {
        const auto [error, read] = co_await tunStream.async_read_some(asio::buffer(buffer), awaitable);
        if (error == asio::error::interrupted)
            continue;
        if (error) {
            // The device is gone (deleted under us): its routes went with it, and the capture drops
            // the UDP that would have gone to it.
            if (error != asio::error::operation_aborted && tunStream.is_open())
                logLine(LogLevel::error, "the TUN device failed (" + error.message() + "): UDP is refused");
            co_return;
        }
        // Anything else (the kernel's own IPv6 router solicitations, say) is no datagram of a program.
        if (const auto datagram = udppacket::parse(std::span(buffer.data(), read)))
            fromTun(*datagram);
    }
}

// A program's datagram: relayed by the name behind a fake address, else by its address, through the
// upstream or, for a bypassed destination, straight from a socket of ours. Its answers come back
// from the address it was sent to. With the line failed, nothing is relayed at all.
void Engine::fromTun(const udppacket::Datagram& datagram)
{
    const asio::ip::udp::endpoint& destination = datagram.destination;
    // DNS that this machine forwards for another (its own goes to the DNS listeners), answered as
    // they answer it, from the server it was sent to.
    if (destination.port() == 53) {
        const std::vector<uint8_t> reply = answerDns(datagram.payload);
        if (!reply.empty())
            toTun(destination, datagram.source, reply);
        return;
    }
    if (!upstreamAnswers)
        return;
    const asio::ip::address& address = destination.address();
    std::string host;
    if (address.is_v4() && FakeIpPool::contains(address.to_v4().to_uint())) {
        // An address this engine never gave out stands for nothing; a datagram counts as a use.
        const uint32_t fake = address.to_v4().to_uint();
        const auto name = fakeIps->opened(fake);
        if (!name)
            return;
        fakeIps->closed(fake);
        host = *name;
    } else if (!address.is_unspecified() && !address.is_loopback() && !address.is_multicast()) {
        host = address.to_string();
    } else {
        return;
    }
    const bool direct = config.outbounds.at(config.route(host)).kind == Outbound::Kind::direct;
    const UdpRelay::Deliver deliver = [this, destination](const UdpFlow& flow, std::span<const uint8_t> payload) {
        toTun(destination, flow.source, payload);
    };
    udpRelay->send(UdpFlow{datagram.source, host, destination.port()}, datagram.payload, direct, deliver);
}

// An answer, as a packet from the original destination; a full device drops it, as a network would.
void Engine::toTun(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                   std::span<const uint8_t> payload)
{
    const std::vector<uint8_t> packet = udppacket::build(from, to, payload);
    if (packet.empty() || !tunStream.is_open())
        return;
    std::error_code ignored;
    tunStream.write_some(asio::buffer(packet), ignored);
}
#endif

} // namespace pxcore
