#pragma once

#include "Socks5Codec.h"

#include <QString>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sandbox
{

struct Connection;

// SOCKS5 servers (RFC 1928, user name and password as in RFC 1929) that relay CONNECT and UDP ASSOCIATE
// to the destination, and on the same port UDP in the TCP connection as RFC 9298 carries it over
// HTTP/1.1 (see ConnectUdp.h): the dynamic-residential gateway and one listener per purchased IP. All
// run on one thread of their own.
class Gateway
{
public:
    // The account whose traffic a granted connection uses; empty when it is not counted.
    struct Grant
    {
        QString billTo;
    };
    using Authorize = std::function<std::optional<Grant>(const std::string& username, const std::string& password)>;
    // Counts relayed bytes; answers false when the account has no traffic left, which ends the connection.
    using Bill = std::function<bool(const QString& account, int64_t bytes)>;

    explicit Gateway(Bill bill);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Binds a loopback address before `start`; answers the port (useful when 0 was asked), or 0 with `error`.
    uint16_t listen(const std::string& address, uint16_t port, Authorize authorize, std::string* error);
    void start();

    // The largest UDP payload and its SOCKS5 header.
    static constexpr size_t maxDatagram = 65535 + 262;

private:
    struct Listener;
    using UdpSocket = std::shared_ptr<asio::ip::udp::socket>;
    using ClientEndpoint = std::shared_ptr<std::optional<asio::ip::udp::endpoint>>;
    asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Listener> listener);
    asio::awaitable<void> associate(std::shared_ptr<Connection> connection);
    asio::awaitable<void> datagramsOut(std::shared_ptr<Connection> connection,
                                       UdpSocket relay,
                                       UdpSocket outward4,
                                       UdpSocket outward6,
                                       asio::ip::address peer,
                                       ClientEndpoint client);
    asio::awaitable<void>
    datagramsBack(std::shared_ptr<Connection> connection, UdpSocket outward, UdpSocket relay, ClientEndpoint client);
    asio::awaitable<void> serveConnectUdp(std::shared_ptr<Connection> connection, std::shared_ptr<Listener> listener);
    asio::awaitable<void> capsulesBack(std::shared_ptr<Connection> connection, UdpSocket socket);
    asio::awaitable<std::optional<asio::ip::udp::endpoint>> resolveDatagramTarget(const socks5codec::Address& address);
    static asio::awaitable<bool> sendText(asio::ip::tcp::socket& socket, const std::string& text);

    Bill bill;
    asio::io_context io;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::thread thread;
};

} // namespace sandbox
