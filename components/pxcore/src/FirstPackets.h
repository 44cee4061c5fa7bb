#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pxcore
{

// First packets of new flows, held by the kernel until the engine lets each go on (NFQUEUE). The capture
// marks what it wants held with heldMark; a small table of this object's own, owned by its netlink socket
// as the capture's table is by its own (so it goes with the engine, however the engine ends), sends
// packets with that mark to this object's queue. With nobody reading the queue (the engine gone), the
// kernel lets them go on as if never held.
//
// The queue's number is picked when it is opened: the first of a range that no other program of the
// network namespace has bound. Binding, the table and every release are netlink messages that the kernel
// takes only from a thread holding CAP_NET_ADMIN (the privileged thread, when pxcore-engine has one);
// reading the packets and finding their sockets need no privilege.
class FirstPackets
{
public:
    static constexpr uint32_t heldMark = 0x4e560004;

    ~FirstPackets();
    FirstPackets(const FirstPackets&) = delete;
    FirstPackets& operator=(const FirstPackets&) = delete;

    // Nothing, with why, when the kernel has no queue for us (or no room in the range).
    static std::unique_ptr<FirstPackets> open(std::string& why);

    uint16_t queue() const { return number; }
    int descriptor() const { return packets; } // readable when packets wait

    struct Packet
    {
        uint32_t id = 0;
        int family = 0;   // AF_INET or AF_INET6
        int protocol = 0; // IPPROTO_TCP or IPPROTO_UDP; 0: another (let go on as it is)
        std::array<uint8_t, 16> source{};
        std::array<uint8_t, 16> destination{};
        uint16_t sourcePort = 0; // host order
        uint16_t destinationPort = 0;
    };
    // Each packet that waits, without waiting for more.
    std::vector<Packet> take();

    struct Release
    {
        uint32_t id;
        std::optional<uint32_t> mark; // nothing: dropped
    };
    // Lets the packets go on, each with its new mark, or drops them.
    void release(const std::vector<Release>& releases);

    // The inode of the socket that sent a packet: nothing when no such socket is left (it closed),
    // 0 when the kernel could not say.
    std::optional<uint64_t> socketOf(const Packet& packet);

private:
    FirstPackets(int packets, int table, uint16_t number);
    int packets;   // the queue
    int table;     // owns the table that feeds the queue
    int diag = -1; // socket look-ups, opened at the first
    uint32_t asked = 0;
    uint16_t number;
};

} // namespace pxcore
