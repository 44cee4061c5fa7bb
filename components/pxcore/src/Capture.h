#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct nft_ctx;

namespace pxcore
{

// What the capture sends where. Every value is checked or typed, so the rule set made from it says
// nothing but this.
struct CaptureSpec
{
    uint16_t tcpPort = 0;   // the engine's transparent listener on 127.0.0.1
    uint16_t dnsPort = 0;   // the engine's DNS listener on 127.0.0.1 (UDP and TCP)
    // The same on ::1, for IPv6; 0 refuses IPv6 instead.
    uint16_t tcpPort6 = 0;
    uint16_t dnsPort6 = 0;
    uint32_t socketMark = 0; // the engine's own sockets carry it and are never captured; redirected
                             // flows carry it as their connection-tracking mark
    struct Exempt
    {
        asio::ip::address address;
        uint16_t port = 0;
    };
    std::vector<Exempt> exempt; // the upstream
    // The whole machine's UDP (DNS aside) is marked with tunMark and routed to this TUN device
    // (TunDevice's rules), where the engine reads it; empty: that UDP is refused.
    std::string tunDevice;
    uint32_t tunMark = 0;
    // Limited to a cgroup: whether its UDP goes to the device from the start (Capture::setListedUdp
    // switches it later); off, that UDP is refused.
    bool listedUdp = false;
    // What this machine routes for others (whole machine only): new TCP flows are redirected to these
    // listeners on the wildcard address, which answer only what was redirected; 0 refuses that
    // family's forwarded TCP. Forwarded UDP, DNS included, goes to the TUN device as the machine's own.
    uint16_t forwardedPort = 0;
    uint16_t forwardedPort6 = 0;
    // Only the sockets of this cgroup v2 subtree are captured (the listed programs); every other
    // program is left alone. Unset: the whole machine.
    struct Cgroup
    {
        std::string path; // as nftables takes it: relative to /sys/fs/cgroup
        int level = 1;    // its depth below the cgroup2 root
        // The first packet of each new TCP or UDP flow of this user's other sockets is marked heldMark,
        // for FirstPackets to hold until it is known whose it is; one that comes back with listedMark
        // is captured as the cgroup's are, and so is the rest of its flow. 0 marks: none held.
        uint32_t user = 0;
        uint32_t heldMark = 0;
        uint32_t listedMark = 0;
    };
    std::optional<Cgroup> onlyCgroup;
};

// The machine's traffic captured for the engine, by an nftables table that only this object's
// netlink socket owns: the kernel removes it when the socket closes, also when the process dies.
//
// TCP goes to the transparent listener, DNS (port 53, UDP and TCP) to the DNS listener, each of its family
// (IPv6 only when the engine listens on IPv6 too: tcpPort6 and dnsPort6 set); with a TUN device the whole
// machine's other UDP (IPv4 and IPv6) is marked and so routed to it, and a marked packet that would leave by
// any other device is refused. Loopback, IPv6 link-local, the upstream and the engine's marked sockets are
// left alone; every other new flow (ICMP; UDP without the device, or of listed programs while their UDP is
// switched off) is refused, so nothing leaves past the line. Only a SYN starts a captured TCP flow: connections open before the start go
// on, also where connection tracking first sees them in mid-stream. Limited to a cgroup, the same holds for
// the sockets of that cgroup only, and their DNS is taken whatever server it is sent to, a local one
// included. The listeners take only what was redirected to them: a packet sent to their port on 127.0.0.1
// directly, by any local user, is refused.
//
// For the whole machine, traffic that it routes for others (containers, virtual machines) is captured in
// prerouting: a new TCP flow is redirected to the forwarded listeners (the incoming interface's own
// address), UDP (DNS included) is marked for the TUN device, and a forward-hook guard refuses every
// other new forwarded flow (without the device: all UDP). Forwarded flows to this machine's own
// addresses, the upstream, and flows another NAT rule translated (a published port) are left alone.
//
// The redirect lives on in connection tracking after the table: its entries carry the socket mark
// as their conntrack mark, and are deleted when the capture goes and before a new one comes (the
// ones a killed engine left), so that no later packet is sent to a listener that closed.
class Capture
{
public:
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Installs the table; nothing and an error text when the kernel refused it.
    static std::unique_ptr<Capture> install(const CaptureSpec& spec, std::string& error);

    static std::string ruleset(const CaptureSpec& spec);

    // Listed programs' UDP to the TUN device (on) or refused (off), in one change of the table; false,
    // with why, when the capture has no device or is not limited to a cgroup, or the kernel refused.
    bool setListedUdp(bool on, std::string& error);
    static constexpr const char* tableName = "netvane_capture";

    // Deletes the connection-tracking entries of flows that a capture redirected; false, with the
    // reason in error, when the kernel refused.
    static bool forgetRedirectedFlows(uint32_t mark, std::string& error);

private:
    Capture(nft_ctx* context, const CaptureSpec& spec);
    nft_ctx* context;
    uint32_t mark;
    // The commands of setListedUdp, empty where it does not apply.
    std::string listedUdpOn;
    std::string listedUdpOff;
};

// Whether this process may change the network (CAP_NET_ADMIN in its effective set).
bool hasNetAdmin();

} // namespace pxcore
