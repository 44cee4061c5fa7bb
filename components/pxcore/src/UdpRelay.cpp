/*
 * Carries UDP datagrams flow by flow: straight to the destination, through a SOCKS5 relay, or as
 * capsules on a TCP stream to the upstream. send finds or makes the flow's association, and run
 * opens it while early payloads wait in pending. Once it is ready, transmit sends, and the receive
 * coroutines hand answers to the flow's deliver callback. The association's state ties these
 * together: close sets it and closes the sockets, which wakes the coroutines, and they check it
 * before going on. sweep runs beside them while the map has entries.
 */
#include "UdpRelay.h"

#include "ConnectUdp.h"
#include "Log.h"
#include "Socks5.h"
#include "Socks5Codec.h"
#include "StreamRead.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>

namespace pxcore
{

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
namespace codec = socks5codec;

namespace
{
// Makes co_await return the error code in a tuple instead of throwing, so that each loop decides
// itself what an error means.
const auto awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// An association has this long to open; datagrams wait for it, within these bounds.
constexpr auto openLimit = 10s;
// Whichever bound is reached first holds: 64 payloads of 4,096 bytes meet both exactly, while
// larger ones run into the byte bound sooner.
constexpr size_t maxPendingDatagrams = 64;
constexpr size_t maxPendingBytes = 256 * 1024;
// Capsules not yet written to a slow upstream; beyond this datagrams are dropped, as a full
// network drops them.
constexpr size_t maxQueuedBytes = 1024 * 1024;
} // namespace

// One flow's sockets, queues and state. The map and each coroutine working on it share ownership,
// so erasing the map's entry never frees it under a suspended coroutine.
struct UdpRelay::Association
{
    // Opening leads to ready, failed or closed, and ready to closed. Failed and closed are final:
    // a later attempt is a new association.
    enum class State
    {
        opening,
        ready,
        failed,
        closed,
    };

    Association(asio::io_context& io, UdpFlow flow, bool direct, Deliver deliver)
        : flow(std::move(flow)), direct(direct), deliver(std::move(deliver)), control(io), datagrams(io), openTimer(io)
    {
    }

    // The first call wins: a failed association stays failed when closed again, so failedAt, which
    // the retry is counted from, is kept.
    void close(State to = State::closed)
    {
        if (state == State::closed || state == State::failed)
            return;
        state = to;
        if (to == State::failed)
            failedAt = std::chrono::steady_clock::now();
        // Closing the sockets and cancelling the timer ends the waits on them with an error; that
        // is how suspended coroutines learn of the close.
        std::error_code ignored;
        control.close(ignored);
        datagrams.close(ignored);
        openTimer.cancel();
        pending.clear();
        // The capsule being written is not in here: writeQueued has moved it out, so clearing
        // leaves its buffer alone.
        queued.clear();
    }

    UdpFlow flow;
    bool direct;
    Deliver deliver;
    tcp::socket control;   // the association's TCP connection (SOCKS5) or the flow's stream (over TCP)
    udp::socket datagrams; // to the upstream's relay, or straight to the destination
    asio::steady_timer openTimer;
    State state = State::opening;
    // Decides eviction and idling. send moves it even for a datagram that is then dropped, and so
    // does each datagram or capsule received.
    std::chrono::steady_clock::time_point lastUsed = std::chrono::steady_clock::now();
    // Set only on entering the failed state.
    std::chrono::steady_clock::time_point failedAt;
    std::deque<std::vector<uint8_t>> pending; // payloads that came while opening
    size_t pendingBytes = 0;
    std::deque<std::vector<uint8_t>> queued; // capsules to write (over TCP)
    // Encoded sizes of what is in queued, without the capsule being written.
    size_t queuedBytes = 0;
    // True while writeQueued runs. There must be one writer at a time: two overlapping writes
    // could mix their capsules' bytes on the stream.
    bool writing = false;
    std::vector<uint8_t> received; // over TCP: what follows the last whole capsule
};

UdpRelay::UdpRelay(asio::io_context& io, Settings settings) : io(io), settings(std::move(settings)), sweeper(io) {}

UdpRelay::~UdpRelay()
{
    closeAll();
}

// Closes before clearing, because the coroutines hold references of their own: dropping the map's
// alone would leave them waiting on open sockets.
void UdpRelay::closeAll()
{
    for (auto& [flow, association] : associations)
        association->close();
    associations.clear();
    sweeper.cancel();
}

// Drops oversized payloads, replaces an association that can no longer serve the flow, makes one
// where there is none, and then queues, sends or drops by its state. It does not wait for the
// opening and reports no loss to the caller.
void UdpRelay::send(const UdpFlow& flow, std::span<const uint8_t> payload, bool direct, const Deliver& deliver)
{
    if (payload.size() > maxPayload)
        return;
    const auto now = std::chrono::steady_clock::now();
    auto found = associations.find(flow);
    if (found != associations.end()) {
        const auto& existing = *found->second;
        const bool retry =
            existing.state == Association::State::failed && now - existing.failedAt >= settings.retryAfter;
        // A change between direct and upstream needs a new association too, as the old one's
        // sockets lead to the other peer. A failed one that is not yet due for its retry stays,
        // and its datagrams are dropped below.
        if (existing.state == Association::State::closed || retry || existing.direct != direct) {
            found->second->close();
            associations.erase(found);
            found = associations.end();
        }
    }
    if (found == associations.end()) {
        // Room is made before the insertion, so the new association cannot be the one evicted.
        if (associations.size() >= settings.maxFlows)
            evictOldest();
        // Keeps this call's deliver for its whole life; one passed with later datagrams of the
        // flow is not used.
        auto association = std::make_shared<Association>(io, flow, direct, deliver);
        found = associations.emplace(flow, association).first;
        asio::co_spawn(io, run(association), asio::detached);
        // One sweep serves the whole map, and the flag keeps a second from starting on the same
        // timer.
        if (!sweeping) {
            sweeping = true;
            asio::co_spawn(io, sweep(), asio::detached);
        }
    }
    const AssociationPtr pointer = found->second;
    Association& association = *pointer;
    association.lastUsed = now;
    switch (association.state) {
    case Association::State::opening:
        // When full, the new datagram is dropped and those already waiting keep their place: with
        // 64 waiting, the 65th is lost.
        if (association.pending.size() < maxPendingDatagrams &&
            association.pendingBytes + payload.size() <= maxPendingBytes) {
            association.pending.emplace_back(payload.begin(), payload.end());
            association.pendingBytes += payload.size();
        }
        break;
    case Association::State::ready:
        transmit(pointer, payload);
        break;
    default:
        // Failed: dropped until the retry. Never sent any other way.
        break;
    }
}

// Expects a ready association. Send errors are ignored: a lost datagram is normal for UDP, and the
// receive side notices when the association ends.
void UdpRelay::transmit(const AssociationPtr& pointer, std::span<const uint8_t> payload)
{
    Association& association = *pointer;
    std::error_code error;
    if (association.direct) {
        association.datagrams.send(asio::buffer(payload.data(), payload.size()), 0, error);
        return;
    }
    if (!settings.overTcp) {
        // The relay learns the destination from this header on each datagram, since the socket
        // itself is connected to the relay.
        const auto header = codec::encodeUdpHeader(codec::Address::of(association.flow.host, association.flow.port));
        if (!header)
            return;
        const std::array<asio::const_buffer, 2> datagram{asio::buffer(*header),
                                                         asio::buffer(payload.data(), payload.size())};
        // A full socket buffer drops the datagram, as a full network would.
        association.datagrams.send(datagram, 0, error);
        return;
    }
    if (association.queuedBytes + payload.size() > maxQueuedBytes)
        return;
    association.queued.push_back(connectudp::encodeDatagram(payload));
    association.queuedBytes += association.queued.back().size();
    // A writer already running takes the new capsule from the queue in its turn.
    if (!association.writing) {
        association.writing = true;
        asio::co_spawn(io, writeQueued(pointer), asio::detached);
    }
}

// Scans the whole map for the smallest lastUsed, whatever the state, so an association that is
// still opening can go as well.
void UdpRelay::evictOldest()
{
    const auto oldest = std::min_element(associations.begin(), associations.end(), [](const auto& a, const auto& b) {
        return a.second->lastUsed < b.second->lastUsed;
    });
    if (oldest == associations.end())
        return;
    oldest->second->close();
    associations.erase(oldest);
}

// Opens the association within openLimit, sends what waited, and starts the coroutines that
// receive. It holds a reference, so an association evicted meanwhile lives until this returns.
asio::awaitable<void> UdpRelay::run(AssociationPtr association)
{
    association->openTimer.expires_after(openLimit);
    // A cancelled timer reports an error and does nothing. The state check covers an expiry that
    // was already on its way when the opening finished.
    association->openTimer.async_wait([association](std::error_code error) {
        if (!error && association->state == Association::State::opening)
            association->close(Association::State::failed);
    });
    bool opened = false;
    if (association->direct)
        opened = co_await openDirect(*association);
    else
        opened = co_await openUpstream(*association);
    // The timer, an eviction, the sweep or closeAll may have closed it during the opening; its
    // state is then final and must not be overwritten.
    if (association->state != Association::State::opening)
        co_return;
    association->openTimer.cancel();
    if (!opened) {
        logLine(LogLevel::warning,
                "UDP to " + association->flow.host + ":" + std::to_string(association->flow.port) +
                    " cannot go through the line; its datagrams are dropped");
        association->close(Association::State::failed);
        co_return;
    }
    // Ready comes before the waiting payloads go out: writeQueued, which transmit may start,
    // writes only in this state, and the receive loops run only in it.
    association->state = Association::State::ready;
    std::error_code ignored;
    // transmit sends synchronously; without this a full socket buffer would block the thread
    // instead of dropping the datagram.
    association->datagrams.non_blocking(true, ignored);
    for (const auto& payload : association->pending)
        transmit(association, payload);
    association->pending.clear();
    association->pendingBytes = 0;
    // Over TCP the one stream carries the answers and also shows its end, so no separate watch is
    // needed.
    if (!association->direct && settings.overTcp) {
        asio::co_spawn(io, receiveCapsules(association), asio::detached);
        co_return;
    }
    asio::co_spawn(io, receiveDatagrams(association), asio::detached);
    if (!association->direct)
        asio::co_spawn(io, watchControl(association), asio::detached);
}

// Tries the upstream's endpoints in order until one connects, then lets the configured protocol
// open the flow on that connection.
asio::awaitable<bool> UdpRelay::openUpstream(Association& association)
{
    // Stands as the result when the list of endpoints is empty.
    std::error_code error = asio::error::host_not_found;
    for (const auto& endpoint : settings.upstream) {
        std::error_code ignored;
        // Drops the socket of the previous attempt; opening one that is still open would fail.
        association.control.close(ignored);
        association.control.open(endpoint.protocol(), error);
        if (error)
            continue;
        // Called between open and connect, so that what it sets on the socket holds from the first
        // packet on.
        settings.markSocket(static_cast<int>(association.control.native_handle()));
        std::tie(error) = co_await association.control.async_connect(endpoint, awaitable);
        if (!error)
            break;
    }
    if (error || association.state != Association::State::opening)
        co_return false;
    std::error_code ignored;
    // Without this, small capsules could be held back while earlier data waits for its
    // acknowledgement.
    association.control.set_option(tcp::no_delay(true), ignored);
    if (settings.overTcp)
        co_return co_await openOverTcp(association);
    co_return co_await openSocks(association);
}

// UDP ASSOCIATE on the association's TCP connection; then a socket of ours connected to the relay
// that the reply names, so that the kernel drops datagrams from anyone else.
asio::awaitable<bool> UdpRelay::openSocks(Association& association)
{
    const auto greeted = co_await socks5::handshake(association.control, settings.username, settings.password);
    if (greeted.outcome != socks5::Outcome::ok)
        co_return false;
    // The all-zero address and port 0 tell the upstream that the sending address is not stated in
    // advance.
    const std::string any = "0.0.0.0";
    const auto reply = co_await socks5::request(association.control, codec::commandUdpAssociate, any, 0);
    // A relay named by a domain is refused: the address is parsed below, not looked up.
    if (reply.result.outcome != socks5::Outcome::ok || reply.bound.type == codec::AddressType::domain)
        co_return false;
    std::error_code error;
    auto address = asio::ip::make_address(reply.bound.host, error);
    // A relay on "any address" is on the address the association's connection reached.
    if (!error && address.is_unspecified())
        address = association.control.remote_endpoint(error).address();
    if (error || reply.bound.port == 0)
        co_return false;
    const udp::endpoint relay(address, reply.bound.port);
    association.datagrams.open(relay.protocol(), error);
    if (error)
        co_return false;
    settings.markSocket(static_cast<int>(association.datagrams.native_handle()));
    association.datagrams.connect(relay, error);
    co_return !error;
}

// Sends the request for this flow's destination on the connected stream and waits for the answer;
// after that the stream carries capsules only.
asio::awaitable<bool> UdpRelay::openOverTcp(Association& association)
{
    const auto request = connectudp::encodeRequest(settings.upstreamName,
                                                   association.flow.host,
                                                   association.flow.port,
                                                   codec::Credentials{settings.username, settings.password});
    if (!request)
        co_return false;
    const auto [writeError, written] =
        co_await asio::async_write(association.control, asio::buffer(*request), awaitable);
    if (writeError)
        co_return false;
    const auto response =
        co_await codec::readMessage(association.control, association.received, connectudp::parseResponse, false);
    // 101 is HTTP's Switching Protocols. Any other status means that the stream will not carry
    // capsules.
    if (response.status != codec::Status::complete || response.value != 101)
        co_return false;
    // Removes just the response. If 150 bytes came and the response took 120, the other 30 already
    // belong to capsules, and receiveCapsules begins with them.
    association.received.erase(association.received.begin(),
                               association.received.begin() + static_cast<std::ptrdiff_t>(response.size));
    co_return true;
}

asio::awaitable<bool> UdpRelay::openDirect(Association& association)
{
    const std::string host = association.flow.host;
    const auto endpoints = co_await settings.resolveDirect(host, association.flow.port);
    if (endpoints.empty() || association.state != Association::State::opening)
        co_return false;
    // Only the first endpoint is used: connecting a UDP socket sends nothing and so cannot show
    // whether another would answer better.
    const udp::endpoint destination(endpoints.front().address(), endpoints.front().port());
    std::error_code error;
    association.datagrams.open(destination.protocol(), error);
    if (error)
        co_return false;
    settings.markSocket(static_cast<int>(association.datagrams.native_handle()));
    association.datagrams.connect(destination, error);
    co_return !error;
}

asio::awaitable<void> UdpRelay::receiveDatagrams(AssociationPtr association)
{
    // A SOCKS5 UDP header with a 255-byte host name takes 4 + 1 + 255 + 2 = 262 bytes, so the
    // largest payload still fits behind it uncut.
    std::vector<uint8_t> buffer(maxPayload + 262);
    while (association->state == Association::State::ready) {
        const auto [error, read] = co_await association->datagrams.async_receive(asio::buffer(buffer), awaitable);
        if (error) {
            // An ICMP error for an earlier datagram surfaces here: not an end.
            if (association->state != Association::State::ready || error == asio::error::operation_aborted)
                break;
            continue;
        }
        const auto datagram = std::span<const uint8_t>(buffer.data(), read);
        association->lastUsed = std::chrono::steady_clock::now();
        if (association->direct) {
            association->deliver(association->flow, datagram);
            continue;
        }
        // The relay's header: anything short, of an unknown type or a fragment is dropped.
        const auto header = codec::parseUdpHeader(datagram);
        if (header.status != codec::Status::complete || header.value.fragment != 0)
            continue;
        // The answer is reported under the flow, not under the source that the header names. The
        // span points into buffer, which the next receive overwrites, so it holds only during the
        // call.
        association->deliver(association->flow, datagram.subspan(header.size));
    }
}

asio::awaitable<void> UdpRelay::receiveCapsules(AssociationPtr association)
{
    while (association->state == Association::State::ready) {
        // Reads from the stream only as needed: one read may bring several capsules, and those
        // left in received are taken first.
        const auto capsule =
            co_await codec::readMessage(association->control, association->received, connectudp::parseCapsule, false);
        if (capsule.status != codec::Status::complete || association->state != Association::State::ready)
            break;
        const auto bytes = std::span<const uint8_t>(association->received).first(capsule.size);
        association->lastUsed = std::chrono::steady_clock::now();
        // A capsule that carries no UDP payload is passed over, but still removed below like the
        // others.
        if (const auto payload = connectudp::udpPayload(bytes, capsule.value))
            association->deliver(association->flow, *payload);
        // Must follow the delivery, as the payload lies inside these bytes.
        association->received.erase(association->received.begin(),
                                    association->received.begin() + static_cast<std::ptrdiff_t>(capsule.size));
    }
    // The stream ended or could not be parsed further. Once closed, the flow gets a new
    // association with its next datagram.
    association->close();
}

// The association lives as long as its TCP connection: the upstream closing it ends the association.
asio::awaitable<void> UdpRelay::watchControl(AssociationPtr association)
{
    // What arrives is thrown away; the read is there to notice the end of the connection.
    std::array<char, 256> ignored;
    while (association->state == Association::State::ready) {
        const auto [error, read] = co_await association->control.async_read_some(asio::buffer(ignored), awaitable);
        if (error)
            break;
    }
    // Closes the datagram socket too, which ends receiveDatagrams.
    association->close();
}

asio::awaitable<void> UdpRelay::writeQueued(AssociationPtr association)
{
    while (!association->queued.empty() && association->state == Association::State::ready) {
        // Moved into the coroutine so that the bytes outlive the write, even when close clears the
        // queue meanwhile.
        const std::vector<uint8_t> capsule = std::move(association->queued.front());
        association->queued.pop_front();
        association->queuedBytes -= capsule.size();
        const auto [error, written] =
            co_await asio::async_write(association->control, asio::buffer(capsule), awaitable);
        if (error) {
            association->close();
            break;
        }
    }
    // Lets the next transmit start a new writer.
    association->writing = false;
}

// Closes idle associations and forgets closed and failed ones; ends when none is left.
asio::awaitable<void> UdpRelay::sweep()
{
    // Half the shorter limit, kept between 50 ms and 5 s: limits of 60 s and 4 s give a sweep
    // every 2 s, and 60 s and 30 s give 15 s, cut to 5 s.
    const auto every = std::clamp<std::chrono::steady_clock::duration>(
        std::min(settings.idleLimit, settings.retryAfter) / 2, std::chrono::milliseconds(50), std::chrono::seconds(5));
    while (!associations.empty()) {
        sweeper.expires_after(every);
        const auto [error] = co_await sweeper.async_wait(awaitable);
        if (error)
            break;
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(associations, [&](const auto& entry) {
            Association& association = *entry.second;
            // The idle limit applies in every state, so an unused failed association can go before
            // its retry is due.
            const bool gone = association.state == Association::State::closed ||
                              (association.state == Association::State::failed &&
                               now - association.failedAt >= settings.retryAfter) ||
                              now - association.lastUsed >= settings.idleLimit;
            if (gone)
                association.close();
            return gone;
        });
    }
    // Lets the next send that makes an association start the sweep again.
    sweeping = false;
}

} // namespace pxcore
