/*
 * Takes the engine from settings to running, in steps that each stop at the first failure with a
 * log line or an error code. The configuration is read first and sets the log level; starting then
 * settles how traffic comes in, either capture or a loopback listener, and checks the upstream
 * proxy before building the engine. On Linux a further path prepares the tracking of listed
 * processes and starts a capture engine limited to their cgroup. Results reach the caller's
 * pointers only after full success, so a failed start leaves those untouched.
 */
#include "Startup.h"

#include "Socks5.h"
#include "pxcore.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#if defined(__linux__)
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace pxcore
{

namespace
{

using asio::ip::tcp;

constexpr auto upstreamCheckLimit = std::chrono::seconds(5);
constexpr const char* defaultListen = "127.0.0.1:17890";

// "<address>:<port>" or "[<v6 address>]:<port>", loopback only.
std::optional<tcp::endpoint> listenEndpoint()
{
    const char* configured = std::getenv("PXCORE_LISTEN");
    const std::string_view text = configured && *configured ? configured : defaultListen;
    // The last colon separates the port, since a v6 address has colons itself: "[::1]:17890" gives
    // host "[::1]", stripped to "::1" below, and port "17890".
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
    // Comparing end rejects trailing text such as "80x", and the range test keeps 70000 from being
    // cut down by the cast below. Port 0 passes.
    if (error || !address.is_loopback() || parseError != std::errc() || end != portText.data() + portText.size() ||
        port > 65535)
        return std::nullopt;
    return tcp::endpoint(address, static_cast<uint16_t>(port));
}

// A SOCKS5 greeting and authentication with the upstream, within five seconds.
int32_t checkUpstream(const Outbound& upstream)
{
    asio::io_context io;
    // Stands unless the handshake gives a clearer answer, so a failed lookup, a failed connection
    // and a timeout all end as unreachable.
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
            const auto answer = co_await socks5::handshake(socket, upstream.username, upstream.password);
            if (answer.outcome == socks5::Outcome::ok)
                result = PXCORE_OK;
            else if (answer.outcome == socks5::Outcome::authRefused)
                result = PXCORE_ERR_AUTH_REFUSED;
        },
        asio::detached);
    // Blocks the calling thread until the coroutine ends or the limit passes. The five seconds
    // cover name lookup, connection and handshake together, not each of them.
    io.run_for(upstreamCheckLimit);
    return result;
}

} // namespace

bool captureAllowed()
{
    const char* setting = std::getenv("PXCORE_CAPTURE");
    // Exactly "off" disables capture; an unset or empty variable, or "OFF", leaves it allowed.
    return !(setting && std::string_view(setting) == "off");
}

bool captureWanted(const Config& config)
{
    return !config.tun.empty() && captureAllowed();
}

std::optional<Config> readConfig(const std::string& path)
{
    auto parsed = loadConfig(path);
    if (!parsed.config) {
        // Logged before the configured level is applied, since a configuration that failed to load
        // has none to offer.
        logLine(LogLevel::error, "configuration: " + parsed.error);
        return std::nullopt;
    }
    setLogLevel(parsed.config->logLevel);
    return std::move(parsed.config);
}

int32_t startEngine(const Config& config, bool capture, std::unique_ptr<Engine>& engine,
                    const std::optional<CaptureSpec::Cgroup>& onlyCgroup)
{
    EngineOptions options;
    options.capture = capture;
    // A cgroup limit has no meaning for a plain listener, so it is dropped without capture.
    options.onlyCgroup = capture ? onlyCgroup : std::nullopt;
    if (!capture) {
        // Checked before the upstream is contacted, so a bad address fails at once instead of
        // after a network wait of up to five seconds.
        options.inbound = listenEndpoint();
        if (!options.inbound) {
            logLine(LogLevel::error, "PXCORE_LISTEN is not a loopback <address>:<port>");
            return PXCORE_ERR_LISTEN;
        }
    }
    const int32_t upstream = checkUpstream(config.upstream());
    if (upstream != PXCORE_OK) {
        logLine(LogLevel::error, upstream == PXCORE_ERR_AUTH_REFUSED ? "the upstream refused the credentials"
                                                                     : "the upstream did not answer as a SOCKS5 proxy");
        return upstream;
    }
    auto started = std::make_unique<Engine>(config);
    // The failure code follows the mode: a start that fails with capture on is reported as a
    // capture error, otherwise as a listen error.
    if (!started->start(options))
        return capture ? PXCORE_ERR_CAPTURE : PXCORE_ERR_LISTEN;
    engine = std::move(started);
    return PXCORE_OK;
}

#if defined(__linux__)
namespace
{

// Describes the processes' cgroup for the capture, with this process's user id. Both marks stay 0
// unless the scope uses a queue.
CaptureSpec::Cgroup cgroupOf(const ListedProcesses::Scope& scope)
{
    CaptureSpec::Cgroup cgroup{scope.nftPath, scope.level, getuid(), 0, 0};
    if (scope.queue) {
        cgroup.heldMark = FirstPackets::heldMark;
        cgroup.listedMark = ListedProcesses::listedMark;
    }
    return cgroup;
}

} // namespace

// Starts a capture engine for the named programs. The scope has to exist before the engine, which
// needs its cgroup, and the names are set last, once the engine runs. A failure on the way
// destroys what was made so far, and neither output pointer changes.
int32_t startListedEngine(const Config& config, const std::set<std::string>& names, pid_t owner,
                          std::unique_ptr<Engine>& engine, std::unique_ptr<ListedProcesses>& listed, int givenEvents)
{
    ListedProcesses::cleanStale(owner);
    std::string error;
    std::unique_ptr<ListedProcesses> made = ListedProcesses::create(owner, error, givenEvents);
    if (!made) {
        logLine(LogLevel::error, error);
        return PXCORE_ERR_CAPTURE;
    }
    std::unique_ptr<Engine> started;
    const int32_t code =
        startEngine(config, true, started, cgroupOf(made->scope()));
    if (code != PXCORE_OK)
        return code;
    if (!made->setNames(names, error)) {
        logLine(LogLevel::error, error);
        // The engine is already running by now, so it is stopped before the error is returned.
        started->stop();
        return PXCORE_ERR_CAPTURE;
    }
    engine = std::move(started);
    listed = std::move(made);
    return PXCORE_OK;
}

int givenProcessEvents()
{
    const char* named = std::getenv("PXCORE_PROC_EVENTS_FD");
    int descriptor = -1;
    // A string_view must not be built from a null pointer, so an unset variable becomes empty
    // text, which ends as -1.
    const std::string_view text = named ? named : "";
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), descriptor);
    // The whole text must be a number above 2, which leaves out the standard streams: "7" gives 7,
    // while "7x", "2" and "-5" give -1. A negative value makes ProcessEvents::open create its own
    // socket.
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && descriptor > 2 ? descriptor
                                                                                                      : -1;
}
#endif

} // namespace pxcore
