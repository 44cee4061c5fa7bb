#pragma once

#include "Config.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

namespace pxcore
{

struct Connection;

// The relay engine: one thread running one io_context. It accepts SOCKS5 (CONNECT, no
// authentication) and HTTP CONNECT on a loopback address and relays each connection directly or
// through the upstream, by the configuration's rules.
class Engine
{
public:
    // Per connection: two relay buffers of this size, plus at most one request header.
    static constexpr size_t bufferSize = 32 * 1024;
    static constexpr size_t maxRequestSize = 8 * 1024;
    static constexpr size_t maxConnections = 2048;

    explicit Engine(Config config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Binds the inbound and starts the engine's thread. Returns false when the address cannot be bound.
    bool start(const asio::ip::tcp::endpoint& listen);
    // Closes the inbound and every connection and joins the thread. Returns whether it was running.
    bool stop();

    bool running() const { return isRunning; }
    uint16_t port() const { return listenPort; }

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    asio::awaitable<void> relay(std::shared_ptr<Connection> connection);
    asio::awaitable<uint8_t> openRoute(Connection& connection, const std::string& host, uint16_t port);

    Config config;
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor{io};
    std::set<std::shared_ptr<Connection>> live;
    std::thread thread;
    std::atomic<bool> isRunning{false};
    std::atomic<uint16_t> listenPort{0};
};

} // namespace pxcore
