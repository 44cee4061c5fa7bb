/*
 * Relays client traffic over SOCKS5 CONNECT, SOCKS5 UDP ASSOCIATE and connect-udp, with coroutines
 * on one io_context run by a single thread. Listeners are added with listen before start spawns
 * their accept loops; each accepted client then gets a watchdog and a serve coroutine, and the
 * first byte decides the protocol. The coroutines of a client share one Connection by shared_ptr
 * and touch it to stay alive, and whichever ends the session calls its close, which makes the
 * others' pending operations fail. Relayed bytes are reported to the Bill callback, whose false
 * answer ends the connection. As that one thread runs it all, the shared state needs no locks, but
 * a slow Authorize or Bill callback stalls all clients.
 */
#include "Gateway.h"

#include "ConnectUdp.h"
#include "Socks5Codec.h"
#include "StreamRead.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

namespace sandbox
{

using asio::ip::tcp;
using asio::ip::udp;
namespace codec = socks5codec;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace
{
// Applies from the accept and starts again once the user is authorized, so the request, name
// lookup and connect together get a fresh 15 seconds.
constexpr auto handshakeLimit = 15s;
constexpr auto idleLimit = 300s;
// Makes an awaited operation hand back its error code as the first tuple element instead of
// throwing, which is why the calls below unpack an error and test it.
const auto awaitable = asio::experimental::as_tuple(asio::use_awaitable);

using codec::replyConnectionRefused;
using codec::replyGeneralFailure;
using codec::replyHostUnreachable;
using codec::replySucceeded;
} // namespace

// A bound port with its own Authorize, so the same credentials can be accepted on one port and
// refused on another.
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

    // Only records the time. The timer is left running, since watch works out the deadline again
    // when it wakes.
    void touch() { lastActivity = std::chrono::steady_clock::now(); }

    void close()
    {
        // Several coroutines may call close on the same connection, so later calls do nothing.
        if (closed)
            return;
        // Set before the sockets are closed, so a coroutine woken by the resulting error sees that
        // the end was intended and leaves its loop.
        closed = true;
        std::error_code ignored;
        client.close(ignored);
        remote.close(ignored);
        for (const auto& socket : datagrams)
            socket->close(ignored);
        // Wakes watch at once, so it drops its reference to the connection instead of sleeping
        // until the old deadline.
        watchdog.cancel();
    }

    tcp::socket client;
    // Used by CONNECT alone. For the UDP modes it stays unopened, and closing it is then harmless.
    tcp::socket remote;
    // A UDP association's or a connect-udp flow's sockets.
    std::vector<std::shared_ptr<udp::socket>> datagrams;
    asio::steady_timer watchdog;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    // Raised to idleLimit once a relay is set up.
    std::chrono::steady_clock::duration limit = handshakeLimit;
    bool closed = false;
    // Stays empty until a grant is given, and relaying with an empty name skips the Bill call.
    QString billTo;
};

namespace
{

asio::awaitable<void> watch(std::shared_ptr<Connection> connection)
{
    while (!connection->closed) {
        // Recomputed on each wake-up, because touch or a new limit may have moved it. A client
        // accepted at 0 s and touched at 4 s is woken at 15 s, finds its deadline at 19 s and
        // sleeps for another 4 s.
        const auto deadline = connection->lastActivity + connection->limit;
        if (std::chrono::steady_clock::now() >= deadline) {
            connection->close();
            co_return;
        }
        connection->watchdog.expires_at(deadline);
        co_await connection->watchdog.async_wait(awaitable);
    }
}

// Answers true only when the whole buffer was written. The data is held by reference, so the
// caller must keep it alive until the await is over.
asio::awaitable<bool> sendBytes(tcp::socket& socket, const std::vector<uint8_t>& data)
{
    const auto [error, written] = co_await asio::async_write(socket, asio::buffer(data), awaitable);
    co_return !error;
}

asio::awaitable<bool> sendReply(tcp::socket& socket, uint8_t code)
{
    // Held in a local so that the bytes outlive the suspended write.
    const std::vector<uint8_t> data = codec::encodeReply(code);
    co_return co_await sendBytes(socket, data);
}

// Greeting and RFC 1929 sub-negotiation; answers the user name and password, or nothing when the client
// broke off or offers no user name method (it has then been told so).
asio::awaitable<std::optional<codec::Credentials>> readCredentials(tcp::socket& socket, uint8_t first)
{
    // serve has already taken the first byte off the socket to choose the protocol, so it is put
    // back in front for the parser.
    std::vector<uint8_t> buffer{first};
    const auto greeting = co_await codec::readMessage(socket, buffer, codec::parseGreeting);
    if (greeting.status != codec::Status::complete)
        co_return std::nullopt;
    const auto& methods = greeting.value;
    const bool offered = std::find(methods.begin(), methods.end(), codec::methodPassword) != methods.end();
    const std::vector<uint8_t> choice =
        codec::encodeMethodChoice(offered ? codec::methodPassword : codec::methodNoneAcceptable);
    // The choice is sent even when no password method was offered, so that the client learns of
    // the refusal before the connection is closed.
    if (!co_await sendBytes(socket, choice) || !offered)
        co_return std::nullopt;

    // The greeting's bytes must go, or the credentials parser would start on them.
    buffer.clear();
    const auto credentials = co_await codec::readMessage(socket, buffer, codec::parseCredentials);
    if (credentials.status != codec::Status::complete)
        co_return std::nullopt;
    co_return credentials.value;
}

// The request. Anything but CONNECT and UDP ASSOCIATE gets its SOCKS5 refusal here.
asio::awaitable<std::optional<codec::Request>> readRequest(tcp::socket& socket)
{
    std::vector<uint8_t> buffer;
    const auto parsed = co_await codec::readMessage(socket, buffer, codec::parseRequest);
    if (parsed.status == codec::Status::unsupportedAddress) {
        co_await sendReply(socket, codec::replyAddressNotSupported);
        co_return std::nullopt;
    }
    if (parsed.status != codec::Status::complete)
        co_return std::nullopt;
    if (parsed.value.command != codec::commandConnect && parsed.value.command != codec::commandUdpAssociate) {
        co_await sendReply(socket, codec::replyCommandNotSupported);
        co_return std::nullopt;
    }
    co_return parsed.value;
}

// Maps a failed lookup or connect to a SOCKS5 reply code. A name that doesn't resolve and an
// unreachable network give the same code, and errors not listed, such as a timeout, become the
// general failure.
uint8_t replyFor(const std::error_code& error)
{
    if (error == asio::error::connection_refused)
        return replyConnectionRefused;
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
        error == asio::error::host_unreachable || error == asio::error::network_unreachable)
        return replyHostUnreachable;
    return replyGeneralFailure;
}

// Copies one direction of a CONNECT until the source ends. Two of these run side by side for each
// connection, so an end of stream in one direction must not close the other.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Connection& connection, const Gateway::Bill& bill)
{
    std::array<char, 16384> buffer;
    while (true) {
        const auto [readError, read] = co_await from.async_read_some(asio::buffer(buffer), awaitable);
        // Data is handled before the read error is looked at, so bytes that arrive together with
        // an error are still passed on.
        if (read > 0) {
            connection.touch();
            const auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), read), awaitable);
            // Billing follows the write, so the chunk that uses up the traffic is still delivered
            // before the connection closes. The amount is what was read, for example 16384 for a
            // full buffer.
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
    // Passes on the half-close: the destination sees the end of input, yet can still send its
    // answer through the other pump.
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

} // namespace

Gateway::Gateway(Bill billing)
    : bill(std::move(billing))
{
}

Gateway::~Gateway()
{
    // The thread must have left io.run before the members it uses are destroyed, and destroying a
    // std::thread that is still joinable would terminate the program.
    io.stop();
    if (thread.joinable())
        thread.join();
}

// Each step runs only if the ones before it succeeded, so code holds the first failure and a
// listener that failed is not kept. The caller must pass a valid error pointer, as it is written
// on failure.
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
    // Asked from the socket, because with port 0 the system picks the number.
    return listener->acceptor.local_endpoint().port();
}

void Gateway::start()
{
    // The loops are spawned before the thread starts, since io.run returns as soon as it has no
    // work. A listener added after this point would get no accept loop.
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
            // Other accept errors concern a single attempt, so the listener goes on.
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        // The watchdog starts along with serve, so a client that connects and sends nothing is
        // closed after handshakeLimit.
        asio::co_spawn(io, watch(connection), asio::detached);
        asio::co_spawn(io, serve(connection, listener), asio::detached);
    }
}

asio::awaitable<void> Gateway::serve(std::shared_ptr<Connection> connection, std::shared_ptr<Listener> listener)
{
    uint8_t first = 0;
    const auto [error, read] = co_await asio::async_read(connection->client, asio::buffer(&first, 1), awaitable);
    if (error) {
        connection->close();
        co_return;
    }
    // A SOCKS5 greeting starts with the version byte 5, while an HTTP GET starts with 'G', so one
    // byte is enough to tell them apart.
    if (first == 'G') {
        co_await serveConnectUdp(connection, listener);
        co_return;
    }
    const auto credentials = co_await readCredentials(connection->client, first);
    if (!credentials) {
        connection->close();
        co_return;
    }
    const std::optional<Grant> grant = listener->authorize(credentials->username, credentials->password);
    const std::vector<uint8_t> status = codec::encodeAuthStatus(grant.has_value());
    // The status is sent before the grant is tested, so a client with wrong credentials is told so
    // and not merely cut off.
    if (!co_await sendBytes(connection->client, status) || !grant) {
        connection->close();
        co_return;
    }
    connection->billTo = grant->billTo;
    connection->touch();

    const std::optional<codec::Request> request = co_await readRequest(connection->client);
    if (!request) {
        connection->close();
        co_return;
    }
    if (request->command == codec::commandUdpAssociate) {
        co_await associate(connection);
        co_return;
    }
    tcp::resolver resolver(io);
    const std::string host = request->destination.host;
    const std::string service = std::to_string(request->destination.port);
    uint8_t reply = replySucceeded;
    const auto [resolveError, endpoints] = co_await resolver.async_resolve(host, service, awaitable);
    if (resolveError) {
        reply = replyFor(resolveError);
    } else {
        const auto [connectError, endpoint] = co_await asio::async_connect(connection->remote, endpoints, awaitable);
        if (connectError)
            reply = replyFor(connectError);
    }
    // The watchdog may have closed the connection during the lookup or connect, so closed is
    // checked first. A failure code is still sent to the client before the close.
    if (connection->closed || !co_await sendReply(connection->client, reply) || reply != replySucceeded) {
        connection->close();
        co_return;
    }
    connection->limit = idleLimit;
    connection->touch();
    // Waits until both directions have ended. If one pump closes the connection, the other's
    // pending read fails and it ends too.
    co_await (pump(connection->client, connection->remote, *connection, bill) &&
              pump(connection->remote, connection->client, *connection, bill));
    connection->close();
}

// Where a datagram goes: an address as it is, a name by the resolver.
asio::awaitable<std::optional<udp::endpoint>> Gateway::resolveDatagramTarget(const codec::Address& address)
{
    std::error_code error;
    // make_address fails on a name, and that failure is what leads to the resolver. Literal
    // addresses skip the lookup.
    const auto literal = asio::ip::make_address(address.host, error);
    if (!error)
        co_return udp::endpoint(literal, address.port);
    udp::resolver resolver(io);
    const std::string host = address.host;
    const std::string service = std::to_string(address.port);
    const auto [resolveError, results] = co_await resolver.async_resolve(host, service, awaitable);
    if (resolveError || results.empty())
        co_return std::nullopt;
    // Only the first result is used; the others are not tried if it can't be reached.
    co_return results.begin()->endpoint();
}

// UDP ASSOCIATE (RFC 1928 section 7): a relay socket on the listener's address takes the client's
// datagrams (only from the address of its TCP connection), each with its request header, and sends
// the data on; answers come back with the sender's address in the header. The association lasts as
// long as its TCP connection. Bytes are counted both ways as for CONNECT.
asio::awaitable<void> Gateway::associate(std::shared_ptr<Connection> connection)
{
    std::error_code error;
    const auto local = connection->client.local_endpoint(error);
    const auto peer = connection->client.remote_endpoint(error);
    auto relay = std::make_shared<udp::socket>(io);
    auto outward4 = std::make_shared<udp::socket>(io);
    auto outward6 = std::make_shared<udp::socket>(io);
    // Registered before they are opened, so close reaches them on each later path.
    connection->datagrams = {relay, outward4, outward6};
    if (!error)
        relay->open(local.address().is_v4() ? udp::v4() : udp::v6(), error);
    // Port 0 lets the system choose a free port, which the reply then tells the client.
    if (!error)
        relay->bind(udp::endpoint(local.address(), 0), error);
    if (!error)
        outward4->open(udp::v4(), error);
    // Kept apart from error, because a host without IPv6 can still serve IPv4 targets. The socket
    // then stays closed, and is_open is tested before use.
    std::error_code noV6;
    outward6->open(udp::v6(), noV6);
    if (error) {
        co_await sendReply(connection->client, replyGeneralFailure);
        connection->close();
        co_return;
    }
    const auto bound = relay->local_endpoint(error);
    const std::vector<uint8_t> reply =
        codec::encodeReply(replySucceeded, codec::Address::of(bound.address().to_string(), bound.port()));
    if (!co_await sendBytes(connection->client, reply)) {
        connection->close();
        co_return;
    }
    connection->limit = idleLimit;
    connection->touch();
    // Shared by the coroutines of both directions: datagramsOut fills it in once, and
    // datagramsBack reads it to know where answers go.
    auto client = std::make_shared<std::optional<udp::endpoint>>();
    asio::co_spawn(io, datagramsOut(connection, relay, outward4, outward6, peer.address(), client), asio::detached);
    asio::co_spawn(io, datagramsBack(connection, outward4, relay, client), asio::detached);
    if (outward6->is_open())
        asio::co_spawn(io, datagramsBack(connection, outward6, relay, client), asio::detached);
    // The association ends with its TCP connection; anything the client sends there is ignored.
    std::array<char, 512> ignored;
    // These reads don't call touch, so only relayed datagrams keep the association from reaching
    // idleLimit.
    while (!connection->closed) {
        const auto [readError, read] = co_await connection->client.async_read_some(asio::buffer(ignored), awaitable);
        if (readError)
            break;
    }
    connection->close();
}

asio::awaitable<void> Gateway::datagramsOut(std::shared_ptr<Connection> connection, std::shared_ptr<udp::socket> relay,
                                            std::shared_ptr<udp::socket> outward4,
                                            std::shared_ptr<udp::socket> outward6, asio::ip::address peer,
                                            std::shared_ptr<std::optional<udp::endpoint>> client)
{
    std::vector<uint8_t> buffer(maxDatagram);
    while (!connection->closed) {
        udp::endpoint from;
        const auto [error, read] = co_await relay->async_receive_from(asio::buffer(buffer), from, awaitable);
        if (error) {
            if (connection->closed || error == asio::error::operation_aborted)
                break;
            continue;
        }
        // Only the client's own address may use the association; its port is learnt from the first.
        if (from.address() != peer || (*client && from != **client))
            continue;
        const auto datagram = std::span<const uint8_t>(buffer.data(), read);
        const auto header = codec::parseUdpHeader(datagram);
        // Fragments are not reassembled: a datagram with a nonzero fragment number is dropped, as
        // is one whose host name contains a zero byte.
        if (header.status != codec::Status::complete || header.value.fragment != 0 ||
            header.value.address.host.find('\0') != std::string::npos)
            continue;
        // Done after the header checks, so a malformed datagram can't fix the client's port.
        if (!*client)
            *client = from;
        const auto target = co_await resolveDatagramTarget(header.value.address);
        if (!target || connection->closed)
            continue;
        auto& outward = target->address().is_v4() ? outward4 : outward6;
        if (!outward->is_open())
            continue;
        // Only the payload is sent and billed. An IPv4 header takes 10 bytes, so a datagram of 110
        // bytes counts as 100. The span points into buffer, which stays untouched until the next
        // receive.
        const auto data = datagram.subspan(header.size);
        co_await outward->async_send_to(asio::buffer(data.data(), data.size()), *target, awaitable);
        connection->touch();
        if (!connection->billTo.isEmpty() && !bill(connection->billTo, static_cast<int64_t>(data.size()))) {
            connection->close();
            break;
        }
    }
}

asio::awaitable<void> Gateway::datagramsBack(std::shared_ptr<Connection> connection,
                                             std::shared_ptr<udp::socket> outward, std::shared_ptr<udp::socket> relay,
                                             std::shared_ptr<std::optional<udp::endpoint>> client)
{
    std::vector<uint8_t> buffer(maxDatagram);
    while (!connection->closed) {
        udp::endpoint from;
        const auto [error, read] = co_await outward->async_receive_from(asio::buffer(buffer), from, awaitable);
        if (error) {
            if (connection->closed || error == asio::error::operation_aborted)
                break;
            continue;
        }
        // Until the client has sent a first good datagram there is no address to answer to, so the
        // datagram is dropped unbilled.
        if (!*client)
            continue;
        // The sender's address goes into the header, so a client talking to several targets can
        // tell their answers apart.
        const auto header = codec::encodeUdpHeader(codec::Address::of(from.address().to_string(), from.port()));
        if (!header)
            continue;
        std::vector<uint8_t> datagram = *header;
        datagram.insert(datagram.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
        const udp::endpoint to = **client;
        co_await relay->async_send_to(asio::buffer(datagram), to, awaitable);
        connection->touch();
        // Counts the payload without the added header, as in the other direction.
        if (!connection->billTo.isEmpty() && !bill(connection->billTo, static_cast<int64_t>(read))) {
            connection->close();
            break;
        }
    }
}

asio::awaitable<bool> Gateway::sendText(tcp::socket& socket, const std::string& text)
{
    const auto [error, written] = co_await asio::async_write(socket, asio::buffer(text), awaitable);
    co_return !error;
}

// UDP in the TCP connection (RFC 9298 over HTTP/1.1): the request names one target; after the 101
// each DATAGRAM capsule is one datagram to it, and each datagram from it one capsule back.
asio::awaitable<void> Gateway::serveConnectUdp(std::shared_ptr<Connection> connection,
                                               std::shared_ptr<Listener> listener)
{
    // serve has already read the 'G', and the request parser needs it back.
    std::vector<uint8_t> buffer{'G'};
    const auto request = co_await codec::readMessage(connection->client, buffer, connectudp::parseRequest, false);
    // Starts as success and is replaced by the first failure: 400 for an unreadable request, 407
    // for missing or refused credentials, 502 when the target can't be resolved or its socket set
    // up. Beyond the 101 check, grant is therefore set.
    int status = 101;
    std::optional<Grant> grant;
    if (request.status != codec::Status::complete)
        status = 400;
    else if (!request.value.credentials ||
             !(grant = listener->authorize(request.value.credentials->username, request.value.credentials->password)))
        status = 407;
    auto socket = std::make_shared<udp::socket>(io);
    connection->datagrams = {socket};
    if (status == 101) {
        // Marked as a domain even if the host is a literal address, which works because
        // resolveDatagramTarget tries the literal form first.
        const codec::Address target{codec::AddressType::domain, request.value.targetHost, request.value.targetPort};
        const auto endpoint = co_await resolveDatagramTarget(target);
        // Preset to a failure, so an unresolved target ends in 502 without a branch of its own.
        std::error_code error = asio::error::host_not_found;
        if (endpoint) {
            socket->open(endpoint->protocol(), error);
            if (!error)
                socket->connect(*endpoint, error);
        }
        if (error)
            status = 502;
    }
    const std::string response = connectudp::encodeResponse(status);
    if (connection->closed || !co_await sendText(connection->client, response) || status != 101) {
        connection->close();
        co_return;
    }
    connection->billTo = grant->billTo;
    connection->limit = idleLimit;
    connection->touch();
    // The read may have brought in bytes beyond the request. They belong to the first capsules, so
    // only the request itself is removed.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(request.size));
    // Started after the 101 has been written in full. From here on it is the sole writer to the
    // client, so capsules can't mix with the response.
    asio::co_spawn(io, capsulesBack(connection, socket), asio::detached);
    while (!connection->closed) {
        const auto capsule = co_await codec::readMessage(connection->client, buffer, connectudp::parseCapsule, false);
        if (capsule.status != codec::Status::complete)
            break;
        const auto bytes = std::span<const uint8_t>(buffer).first(capsule.size);
        // A capsule that yields no UDP payload is skipped and not billed, but still removed from
        // the buffer below.
        if (const auto payload = connectudp::udpPayload(bytes, capsule.value)) {
            co_await socket->async_send(asio::buffer(payload->data(), payload->size()), awaitable);
            connection->touch();
            if (!connection->billTo.isEmpty() && !bill(connection->billTo, static_cast<int64_t>(payload->size())))
                break;
        }
        // Comes last because bytes is a view into buffer. With 55 bytes held and a capsule of 40,
        // the remaining 15 start the next one.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(capsule.size));
    }
    connection->close();
}

asio::awaitable<void> Gateway::capsulesBack(std::shared_ptr<Connection> connection, std::shared_ptr<udp::socket> socket)
{
    std::vector<uint8_t> buffer(maxDatagram);
    while (!connection->closed) {
        const auto [error, read] = co_await socket->async_receive(asio::buffer(buffer), awaitable);
        if (error) {
            // An ICMP "port unreachable" for an earlier datagram surfaces here: not an end.
            if (connection->closed || error == asio::error::operation_aborted)
                break;
            continue;
        }
        // Each datagram becomes its own capsule, which keeps its boundaries within the TCP stream.
        // Billing counts the datagram, not the larger capsule.
        const std::vector<uint8_t> capsule = connectudp::encodeDatagram(std::span(buffer.data(), read));
        const auto [writeError, written] = co_await asio::async_write(connection->client, asio::buffer(capsule), awaitable);
        connection->touch();
        if (writeError || (!connection->billTo.isEmpty() && !bill(connection->billTo, static_cast<int64_t>(read)))) {
            // Closing the client here also ends the capsule loop in serveConnectUdp, whose pending
            // read then fails.
            connection->close();
            break;
        }
    }
}

} // namespace sandbox
