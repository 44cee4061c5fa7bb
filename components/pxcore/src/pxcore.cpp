#include "pxcore.h"

#include "Config.h"
#include "Engine.h"
#include "Log.h"
#include "Socks5.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace
{

using asio::ip::tcp;

constexpr auto upstreamCheckLimit = std::chrono::seconds(5);
constexpr const char* defaultListen = "127.0.0.1:17890";

std::mutex lifecycle;
std::unique_ptr<pxcore::Engine> engine;

// "<address>:<port>" or "[<v6 address>]:<port>", loopback only.
std::optional<tcp::endpoint> listenEndpoint()
{
    const char* configured = std::getenv("PXCORE_LISTEN");
    const std::string_view text = configured && *configured ? configured : defaultListen;
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::error_code error;
    const auto address = asio::ip::make_address(std::string(host), error);
    unsigned port = 0;
    const std::string_view portText = text.substr(colon + 1);
    const auto [end, parseError] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error || !address.is_loopback() || parseError != std::errc() || end != portText.data() + portText.size() ||
        port > 65535)
        return std::nullopt;
    return tcp::endpoint(address, static_cast<uint16_t>(port));
}

// A SOCKS5 greeting and authentication with the upstream, within five seconds.
int32_t checkUpstream(const pxcore::Outbound& upstream)
{
    asio::io_context io;
    int32_t result = PXCORE_ERR_UPSTREAM_UNREACHABLE;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto awaitable = asio::experimental::as_tuple(asio::use_awaitable);
            tcp::resolver resolver(io);
            const std::string service = std::to_string(upstream.port);
            const auto [resolveError, endpoints] = co_await resolver.async_resolve(upstream.host, service, awaitable);
            if (resolveError)
                co_return;
            tcp::socket socket(io);
            const auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, awaitable);
            if (connectError)
                co_return;
            const auto answer = co_await pxcore::socks5::handshake(socket, upstream.username, upstream.password);
            if (answer.outcome == pxcore::socks5::Outcome::ok)
                result = PXCORE_OK;
            else if (answer.outcome == pxcore::socks5::Outcome::authRefused)
                result = PXCORE_ERR_AUTH_REFUSED;
        },
        asio::detached);
    io.run_for(upstreamCheckLimit);
    return result;
}

int32_t start(const char* configPath)
{
    std::lock_guard lock(lifecycle);
    if (engine && engine->running())
        return PXCORE_ERR_ALREADY_RUNNING;
    engine.reset();

    const auto parsed = pxcore::loadConfig(configPath ? configPath : "");
    if (!parsed.config) {
        pxcore::logLine(pxcore::LogLevel::error, "configuration: " + parsed.error);
        return PXCORE_ERR_CONFIG;
    }
    const pxcore::Config& config = *parsed.config;
    pxcore::setLogLevel(config.logLevel);

    const auto listen = listenEndpoint();
    if (!listen) {
        pxcore::logLine(pxcore::LogLevel::error, "PXCORE_LISTEN is not a loopback <address>:<port>");
        return PXCORE_ERR_LISTEN;
    }
    const int32_t upstream = checkUpstream(config.upstream());
    if (upstream != PXCORE_OK) {
        pxcore::logLine(pxcore::LogLevel::error, upstream == PXCORE_ERR_AUTH_REFUSED
                                                     ? "the upstream refused the credentials"
                                                     : "the upstream did not answer as a SOCKS5 proxy");
        return upstream;
    }
    auto started = std::make_unique<pxcore::Engine>(config);
    if (!started->start(*listen))
        return PXCORE_ERR_LISTEN;
    engine = std::move(started);
    return PXCORE_OK;
}

} // namespace

extern "C" {

int32_t start_proxy(int64_t, const char* configPath)
{
    try {
        return start(configPath);
    } catch (const std::exception& failure) {
        pxcore::logLine(pxcore::LogLevel::error, std::string("start failed: ") + failure.what());
        return PXCORE_ERR_CONFIG;
    }
}

int32_t stop_proxy(int64_t)
{
    std::lock_guard lock(lifecycle);
    if (!engine)
        return 0;
    const bool stopped = engine->stop();
    engine.reset();
    return stopped ? 1 : 0;
}

int32_t is_running(int64_t)
{
    std::lock_guard lock(lifecycle);
    return engine && engine->running() ? 1 : 0;
}

int32_t pxcore_listen_port(void)
{
    std::lock_guard lock(lifecycle);
    return engine && engine->running() ? engine->port() : 0;
}
}
