#pragma once

#include <QString>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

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

// SOCKS5 servers (RFC 1928, user name and password as in RFC 1929) that relay CONNECT to the destination:
// the dynamic-residential gateway and one listener per purchased IP. All run on one thread of their own.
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

private:
    struct Listener;
    asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<Listener> listener);

    Bill bill;
    asio::io_context io;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::thread thread;
};

} // namespace sandbox
