#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace pxcore
{

// One local UDP flow: the local socket that sent, and the destination as it named it (an address's
// text, or the name behind a fake address).
struct UdpFlow
{
    asio::ip::udp::endpoint source;
    std::string host;
    uint16_t port = 0;
    bool operator<(const UdpFlow& other) const
    {
        return std::tie(source, host, port) < std::tie(other.source, other.host, other.port);
    }
    bool operator==(const UdpFlow&) const = default;
};

// Carries local UDP flows on, each in an association of its own: through the upstream by SOCKS5 UDP
// ASSOCIATE (RFC 1928 section 7: username method, no fragments, only datagrams from the relay, the
// association ending with its TCP connection) or, with udp-over-tcp, inside a TCP connection to it
// (RFC 9298 over HTTP/1.1); or, for bypassed destinations, straight from a socket of ours. Answers go
// to the flow's deliver function. Associations idle for idleLimit close, and the table is bounded:
// a new flow beyond maxFlows closes the least recently used one. A flow whose association failed
// drops its datagrams (never sends them any other way) for retryAfter, then tries again. Runs on
// the engine's thread; every function is called there.
class UdpRelay
{
public:
    using Deliver = std::function<void(const UdpFlow& flow, std::span<const uint8_t> payload)>;
    using ResolveDirect =
        std::function<asio::awaitable<std::vector<asio::ip::tcp::endpoint>>(std::string host, uint16_t port)>;

    struct Settings
    {
        std::vector<asio::ip::tcp::endpoint> upstream;
        std::string upstreamName; // host:port as the file names it, for the framing's Host header
        std::string username;
        std::string password;
        bool overTcp = false;
        std::function<void(int)> markSocket;
        ResolveDirect resolveDirect;
        size_t maxFlows = 1024;
        std::chrono::steady_clock::duration idleLimit = std::chrono::seconds(60);
        std::chrono::steady_clock::duration retryAfter = std::chrono::seconds(5);
    };

    // The largest UDP payload.
    static constexpr size_t maxPayload = 65535;

    UdpRelay(asio::io_context& io, Settings settings);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // One datagram of a flow; `deliver` takes the flow's answers (kept from its first datagram).
    void send(const UdpFlow& flow, std::span<const uint8_t> payload, bool direct, const Deliver& deliver);
    // Closes every association (the engine's stop).
    void closeAll();
    size_t flows() const { return associations.size(); }

private:
    struct Association;
    using AssociationPtr = std::shared_ptr<Association>;
    asio::awaitable<void> run(AssociationPtr association);
    asio::awaitable<bool> openUpstream(Association& association);
    asio::awaitable<bool> openSocks(Association& association);
    asio::awaitable<bool> openOverTcp(Association& association);
    asio::awaitable<bool> openDirect(Association& association);
    asio::awaitable<void> receiveDatagrams(AssociationPtr association);
    asio::awaitable<void> receiveCapsules(AssociationPtr association);
    asio::awaitable<void> watchControl(AssociationPtr association);
    asio::awaitable<void> writeQueued(AssociationPtr association);
    asio::awaitable<void> sweep();
    void transmit(const AssociationPtr& association, std::span<const uint8_t> payload);
    void evictOldest();

    asio::io_context& io;
    Settings settings;
    std::map<UdpFlow, AssociationPtr> associations;
    asio::steady_timer sweeper;
    bool sweeping = false;
};

} // namespace pxcore
