#include "Engine.h"

#include "Socks5.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <charconv>
#include <chrono>

namespace pxcore
{

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace
{
constexpr auto handshakeLimit = 15s;
constexpr auto connectLimit = 15s;
constexpr auto idleLimit = 300s;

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

    void setLimit(std::chrono::steady_clock::duration duration)
    {
        limit = duration;
        touch();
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
};

namespace
{

asio::awaitable<void> watch(std::shared_ptr<Connection> connection)
{
    while (!connection->closed) {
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
    const std::array<uint8_t, 10> reply{0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_return co_await send(socket, reply.data(), reply.size());
}

asio::awaitable<bool> sendHttpStatus(tcp::socket& socket, std::string_view status)
{
    const std::string reply = "HTTP/1.1 " + std::string(status) + "\r\n\r\n";
    co_return co_await send(socket, reply.data(), reply.size());
}

// SOCKS5 after its first byte: methods (we need "no authentication"), then one CONNECT request.
asio::awaitable<std::optional<Request>> readSocksRequest(tcp::socket& socket)
{
    std::array<uint8_t, 256> buffer{};
    auto [error, read] = co_await asio::async_read(socket, asio::buffer(buffer.data(), 1), awaitable);
    if (error)
        co_return std::nullopt;
    const size_t methods = buffer[0];
    std::tie(error, read) = co_await asio::async_read(socket, asio::buffer(buffer.data(), methods), awaitable);
    if (error || methods == 0)
        co_return std::nullopt;
    const bool noAuth = std::find(buffer.begin(), buffer.begin() + static_cast<long>(methods), 0x00) !=
                        buffer.begin() + static_cast<long>(methods);
    const std::array<uint8_t, 2> choice{0x05, static_cast<uint8_t>(noAuth ? 0x00 : 0xff)};
    if (!co_await send(socket, choice.data(), choice.size()) || !noAuth)
        co_return std::nullopt;

    std::tie(error, read) = co_await asio::async_read(socket, asio::buffer(buffer.data(), 4), awaitable);
    if (error || buffer[0] != 0x05)
        co_return std::nullopt;
    const uint8_t command = buffer[1];
    const uint8_t type = buffer[3];
    Request request;
    if (type == 0x01 || type == 0x04) {
        const size_t length = type == 0x01 ? 4 : 16;
        std::tie(error, read) = co_await asio::async_read(socket, asio::buffer(buffer.data(), length + 2), awaitable);
        if (error)
            co_return std::nullopt;
        if (type == 0x01) {
            asio::ip::address_v4::bytes_type bytes;
            std::copy_n(buffer.begin(), 4, bytes.begin());
            request.host = asio::ip::address_v4(bytes).to_string();
        } else {
            asio::ip::address_v6::bytes_type bytes;
            std::copy_n(buffer.begin(), 16, bytes.begin());
            request.host = asio::ip::address_v6(bytes).to_string();
        }
        request.port = static_cast<uint16_t>(buffer[length] << 8 | buffer[length + 1]);
    } else if (type == 0x03) {
        std::tie(error, read) = co_await asio::async_read(socket, asio::buffer(buffer.data(), 1), awaitable);
        if (error)
            co_return std::nullopt;
        const size_t length = buffer[0];
        std::tie(error, read) = co_await asio::async_read(socket, asio::buffer(buffer.data(), length + 2), awaitable);
        if (error || length == 0)
            co_return std::nullopt;
        request.host.assign(reinterpret_cast<const char*>(buffer.data()), length);
        request.port = static_cast<uint16_t>(buffer[length] << 8 | buffer[length + 1]);
    } else {
        co_await sendSocksReply(socket, socks5::replyAddressNotSupported);
        co_return std::nullopt;
    }
    if (command != 0x01) {
        co_await sendSocksReply(socket, socks5::replyCommandNotSupported);
        co_return std::nullopt;
    }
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

} // namespace

Engine::Engine(Config config) : config(std::move(config)) {}

Engine::~Engine()
{
    stop();
}

bool Engine::start(const tcp::endpoint& listen)
{
    std::error_code error;
    acceptor.open(listen.protocol(), error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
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
    asio::co_spawn(io, acceptLoop(), asio::detached);
    isRunning = true;
    thread = std::thread([this] {
        try {
            io.run();
        } catch (const std::exception& failure) {
            logLine(LogLevel::error, std::string("engine stopped: ") + failure.what());
        }
        isRunning = false;
    });
    logLine(LogLevel::info, "listening on 127.0.0.1:" + std::to_string(listenPort));
    return true;
}

bool Engine::stop()
{
    if (!thread.joinable())
        return false;
    const bool wasRunning = isRunning;
    asio::post(io, [this] {
        std::error_code ignored;
        acceptor.close(ignored);
        for (const auto& connection : live)
            connection->close();
        live.clear();
        io.stop();
    });
    thread.join();
    isRunning = false;
    listenPort = 0;
    return wasRunning;
}

asio::awaitable<void> Engine::acceptLoop()
{
    while (acceptor.is_open()) {
        auto [error, socket] = co_await acceptor.async_accept(awaitable);
        if (error) {
            if (error == asio::error::operation_aborted || !acceptor.is_open())
                co_return;
            logLine(LogLevel::warning, "accept failed: " + error.message());
            continue;
        }
        if (live.size() >= maxConnections) {
            logLine(LogLevel::warning, "too many connections; one refused");
            continue;
        }
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket));
        live.insert(connection);
        asio::co_spawn(io, watch(connection), asio::detached);
        asio::co_spawn(io, serve(connection), asio::detached);
    }
}

asio::awaitable<void> Engine::serve(std::shared_ptr<Connection> connection)
{
    connection->setLimit(handshakeLimit);
    std::array<char, 1> first{};
    const auto [error, read] = co_await asio::async_read(connection->client, asio::buffer(first), awaitable);
    std::optional<Request> request;
    if (!error && first[0] == 0x05)
        request = co_await readSocksRequest(connection->client);
    else if (!error)
        request = co_await readHttpConnect(connection->client, first[0]);
    if (request) {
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
    live.erase(connection);
}

// Connects the remote side, straight to the destination or through the upstream. Answers the SOCKS5
// reply code: succeeded, or why not.
asio::awaitable<uint8_t> Engine::openRoute(Connection& connection, const std::string& host, uint16_t port)
{
    const std::string& name = config.route(host);
    const Outbound& outbound = config.outbounds.at(name);
    const bool direct = outbound.kind == Outbound::Kind::direct;
    const std::string target = direct ? host : outbound.host;
    const uint16_t targetPort = direct ? port : outbound.port;
    logLine(LogLevel::debug, host + ":" + std::to_string(port) + " via " + name);

    uint8_t failure = socks5::replySucceeded;
    tcp::resolver resolver(io);
    const std::string service = std::to_string(targetPort);
    const auto [resolveError, endpoints] = co_await resolver.async_resolve(target, service, awaitable);
    if (resolveError) {
        failure = socksCodeFor(resolveError);
    } else {
        const auto [connectError, endpoint] = co_await asio::async_connect(connection.remote, endpoints, awaitable);
        if (connectError)
            failure = socksCodeFor(connectError);
    }
    if (failure == socks5::replySucceeded && !direct) {
        socks5::Result result = co_await socks5::handshake(connection.remote, outbound.username, outbound.password);
        if (result.outcome == socks5::Outcome::ok)
            result = co_await socks5::connect(connection.remote, host, port);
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
    connection->setLimit(idleLimit);
    co_await (pump(connection->client, connection->remote, *connection) &&
              pump(connection->remote, connection->client, *connection));
}

} // namespace pxcore
