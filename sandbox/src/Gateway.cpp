#include "Gateway.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace sandbox
{

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace
{
constexpr auto handshakeLimit = 15s;
constexpr auto idleLimit = 300s;
const auto awaitable = asio::experimental::as_tuple(asio::use_awaitable);

constexpr uint8_t methodUserPassword = 0x02;
constexpr uint8_t noAcceptableMethod = 0xFF;
constexpr uint8_t replySucceeded = 0x00;
constexpr uint8_t replyGeneralFailure = 0x01;
constexpr uint8_t replyHostUnreachable = 0x04;
constexpr uint8_t replyConnectionRefused = 0x05;
constexpr uint8_t replyCommandNotSupported = 0x07;
constexpr uint8_t replyAddressNotSupported = 0x08;
} // namespace

struct Gateway::Listener
{
    explicit Listener(asio::io_context& io)
        : acceptor(io)
    {
    }
    tcp::acceptor acceptor;
    Authorize authorize;
};

// One client and its destination. The watchdog closes both when the current phase's time passes idle.
struct Connection
{
    explicit Connection(tcp::socket socket)
        : client(std::move(socket)), remote(client.get_executor()), watchdog(client.get_executor())
    {
    }

    void touch() { lastActivity = std::chrono::steady_clock::now(); }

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
    QString billTo;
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

asio::awaitable<bool> readExactly(tcp::socket& socket, uint8_t* data, size_t size)
{
    const auto [error, read] = co_await asio::async_read(socket, asio::buffer(data, size), awaitable);
    co_return !error;
}

// Scalars only as arguments: g++ 12 mishandles temporaries (such as an initializer list) inside co_await.
asio::awaitable<bool> sendPair(tcp::socket& socket, uint8_t first, uint8_t second)
{
    const std::array<uint8_t, 2> data{first, second};
    const auto [error, written] = co_await asio::async_write(socket, asio::buffer(data), awaitable);
    co_return !error;
}

asio::awaitable<bool> sendReply(tcp::socket& socket, uint8_t code)
{
    const std::array<uint8_t, 10> data{0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const auto [error, written] = co_await asio::async_write(socket, asio::buffer(data), awaitable);
    co_return !error;
}

// Greeting and RFC 1929 sub-negotiation; answers the user name and password, or nothing when the client
// broke off or offers no user name method (it has then been told so).
asio::awaitable<std::optional<std::pair<std::string, std::string>>> readCredentials(tcp::socket& socket)
{
    std::array<uint8_t, 256> buffer{};
    if (!co_await readExactly(socket, buffer.data(), 2) || buffer[0] != 0x05 || buffer[1] == 0)
        co_return std::nullopt;
    const size_t methods = buffer[1];
    if (!co_await readExactly(socket, buffer.data(), methods))
        co_return std::nullopt;
    if (std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(methods), methodUserPassword) ==
        buffer.begin() + static_cast<std::ptrdiff_t>(methods)) {
        co_await sendPair(socket, 0x05, noAcceptableMethod);
        co_return std::nullopt;
    }
    if (!co_await sendPair(socket, 0x05, methodUserPassword))
        co_return std::nullopt;

    if (!co_await readExactly(socket, buffer.data(), 2) || buffer[0] != 0x01)
        co_return std::nullopt;
    const size_t userLength = buffer[1];
    if (!co_await readExactly(socket, buffer.data(), userLength + 1))
        co_return std::nullopt;
    std::string username(reinterpret_cast<const char*>(buffer.data()), userLength);
    const size_t passwordLength = buffer[userLength];
    if (!co_await readExactly(socket, buffer.data(), passwordLength))
        co_return std::nullopt;
    std::string password(reinterpret_cast<const char*>(buffer.data()), passwordLength);
    co_return std::make_pair(std::move(username), std::move(password));
}

struct Destination
{
    std::string host;
    uint16_t port = 0;
};

// The CONNECT request. Anything else gets its SOCKS5 refusal here.
asio::awaitable<std::optional<Destination>> readRequest(tcp::socket& socket)
{
    std::array<uint8_t, 256> buffer{};
    if (!co_await readExactly(socket, buffer.data(), 4) || buffer[0] != 0x05)
        co_return std::nullopt;
    const uint8_t command = buffer[1];
    const uint8_t addressType = buffer[3];
    Destination destination;
    if (addressType == 0x01) {
        if (!co_await readExactly(socket, buffer.data(), 6))
            co_return std::nullopt;
        destination.host = asio::ip::address_v4({buffer[0], buffer[1], buffer[2], buffer[3]}).to_string();
        destination.port = static_cast<uint16_t>(buffer[4] << 8 | buffer[5]);
    } else if (addressType == 0x03) {
        if (!co_await readExactly(socket, buffer.data(), 1))
            co_return std::nullopt;
        const size_t length = buffer[0];
        if (length == 0 || !co_await readExactly(socket, buffer.data(), length + 2))
            co_return std::nullopt;
        destination.host.assign(reinterpret_cast<const char*>(buffer.data()), length);
        destination.port = static_cast<uint16_t>(buffer[length] << 8 | buffer[length + 1]);
    } else if (addressType == 0x04) {
        if (!co_await readExactly(socket, buffer.data(), 18))
            co_return std::nullopt;
        asio::ip::address_v6::bytes_type bytes;
        std::copy_n(buffer.begin(), 16, bytes.begin());
        destination.host = asio::ip::address_v6(bytes).to_string();
        destination.port = static_cast<uint16_t>(buffer[16] << 8 | buffer[17]);
    } else {
        co_await sendReply(socket, replyAddressNotSupported);
        co_return std::nullopt;
    }
    if (command != 0x01) {
        co_await sendReply(socket, replyCommandNotSupported);
        co_return std::nullopt;
    }
    co_return destination;
}

uint8_t replyFor(const std::error_code& error)
{
    if (error == asio::error::connection_refused)
        return replyConnectionRefused;
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
        error == asio::error::host_unreachable || error == asio::error::network_unreachable)
        return replyHostUnreachable;
    return replyGeneralFailure;
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Connection& connection, const Gateway::Bill& bill)
{
    std::array<char, 16384> buffer;
    while (true) {
        const auto [readError, read] = co_await from.async_read_some(asio::buffer(buffer), awaitable);
        if (read > 0) {
            connection.touch();
            const auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), read), awaitable);
            const bool trafficLeft = connection.billTo.isEmpty() || bill(connection.billTo, static_cast<int64_t>(read));
            if (writeError || !trafficLeft) {
                connection.close();
                co_return;
            }
        }
        if (readError)
            break;
    }
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

} // namespace

Gateway::Gateway(Bill billing)
    : bill(std::move(billing))
{
}

Gateway::~Gateway()
{
    io.stop();
    if (thread.joinable())
        thread.join();
}

uint16_t Gateway::listen(const std::string& address, uint16_t port, Authorize authorize, std::string* error)
{
    auto listener = std::make_shared<Listener>(io);
    listener->authorize = std::move(authorize);
    std::error_code code;
    const tcp::endpoint endpoint(asio::ip::make_address(address, code), port);
    if (!code)
        listener->acceptor.open(endpoint.protocol(), code);
    if (!code)
        listener->acceptor.set_option(tcp::acceptor::reuse_address(true), code);
    if (!code)
        listener->acceptor.bind(endpoint, code);
    if (!code)
        listener->acceptor.listen(asio::socket_base::max_listen_connections, code);
    if (code) {
        *error = code.message();
        return 0;
    }
    listeners.push_back(listener);
    return listener->acceptor.local_endpoint().port();
}

void Gateway::start()
{
    for (const auto& listener : listeners)
        asio::co_spawn(io, acceptLoop(listener), asio::detached);
    thread = std::thread([this] { io.run(); });
}

asio::awaitable<void> Gateway::acceptLoop(std::shared_ptr<Listener> listener)
{
    while (listener->acceptor.is_open()) {
        auto [error, socket] = co_await listener->acceptor.async_accept(awaitable);
        if (error) {
            if (error == asio::error::operation_aborted)
                co_return;
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        asio::co_spawn(io, watch(connection), asio::detached);
        asio::co_spawn(io, serve(connection, listener), asio::detached);
    }
}

asio::awaitable<void> Gateway::serve(std::shared_ptr<Connection> connection, std::shared_ptr<Listener> listener)
{
    const auto credentials = co_await readCredentials(connection->client);
    if (!credentials) {
        connection->close();
        co_return;
    }
    const std::optional<Grant> grant = listener->authorize(credentials->first, credentials->second);
    const uint8_t status = grant ? 0x00 : 0x01;
    if (!co_await sendPair(connection->client, 0x01, status) || !grant) {
        connection->close();
        co_return;
    }
    connection->billTo = grant->billTo;
    connection->touch();

    const std::optional<Destination> destination = co_await readRequest(connection->client);
    if (!destination) {
        connection->close();
        co_return;
    }
    tcp::resolver resolver(io);
    const std::string host = destination->host;
    const std::string service = std::to_string(destination->port);
    uint8_t reply = replySucceeded;
    const auto [resolveError, endpoints] = co_await resolver.async_resolve(host, service, awaitable);
    if (resolveError) {
        reply = replyFor(resolveError);
    } else {
        const auto [connectError, endpoint] = co_await asio::async_connect(connection->remote, endpoints, awaitable);
        if (connectError)
            reply = replyFor(connectError);
    }
    if (connection->closed || !co_await sendReply(connection->client, reply) || reply != replySucceeded) {
        connection->close();
        co_return;
    }
    connection->limit = idleLimit;
    connection->touch();
    co_await (pump(connection->client, connection->remote, *connection, bill) &&
              pump(connection->remote, connection->client, *connection, bill));
    connection->close();
}

} // namespace sandbox
