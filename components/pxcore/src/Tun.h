#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pxcore
{

// The configuration's virtual adapter line: "tun = name,address,netmask,gateway,mtu", as in
// "netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400".
struct TunLine
{
    std::string name;
    std::string address;
    std::string netmask;
    std::string gateway;
    int mtu = 0;

    // Nothing, with the reason in error, unless every field is there and sound: a device name that
    // Linux and Windows both take (1 to 15 letters, digits, '-', '_' or '.'), IPv4 addresses, a
    // contiguous netmask, an MTU of 576 to 65535.
    static std::optional<TunLine> parse(std::string_view text, std::string& error);
};

// The capture's TUN device on Linux, and what routes the capture's UDP to it:
//
// - the device itself, not persistent: the kernel removes it, and every route through it, when its
//   descriptor closes (also when the process dies);
// - in the routing table `table`, a default route through the device for IPv4 and IPv6;
// - for both families, an `ip rule` that sends packets carrying the mark `mark` to that table, and
//   one just before it that sends those coming in through the device (answers) to the main table. The
//   rules are the one thing that the kernel keeps after its maker: they are removed on destruction,
//   before they are made (what a killed engine left), and, should this process die first, by a small
//   process of its own (the guardian) that waits for this process's end on a pipe, removes them and
//   ends. It is forked from the privileged thread before the rules exist, holds CAP_NET_ADMIN and
//   nothing else of this process (no other descriptor), and does nothing but that.
//
// The device's MTU is the largest, whatever the line says: it carries no packet on a wire, and so
// every datagram comes whole (the kernel would cut larger ones into fragments). Packets read from
// descriptor() are those that the capture routed; what is written there is delivered as if it came
// from the network. Every privileged call runs on the privileged thread.
class TunDevice
{
public:
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    static constexpr uint32_t table = 0x4e56; // routing table and rule preference
    static constexpr int mtu = 65535;

    static std::unique_ptr<TunDevice> open(const TunLine& line, uint32_t mark, std::string& error);
    // Removes the rules of this mark and table, both families, however many there are; false, with
    // the reason in error, when the kernel refused.
    static bool removeRules(uint32_t mark, std::string& error);

    int descriptor() const { return fd; }
    const std::string& name() const { return device; }

private:
    TunDevice() = default;
    int fd = -1;
    std::string device;
    uint32_t mark = 0;
    int guardian = -1;      // its pid
    int guardianPipe = -1;  // the write end: its closing (ours, or this process's end) wakes it
};

} // namespace pxcore
