#include "Capture.h"

#include "Log.h"
#include "Privilege.h"

#if defined(__linux__)
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace pxcore
{

namespace
{

// What sends a UDP datagram to the TUN device, one rule a line: everything but the engine's own,
// DNS (redirected to the DNS listener instead), and local, broadcast and multicast destinations.
std::string udpMarkRules(const CaptureSpec& spec)
{
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", spec.socketMark);
    char tunMark[16];
    std::snprintf(tunMark, sizeof tunMark, "0x%08x", spec.tunMark);
    return "    meta mark " + std::string(mark) +
           " return\n"
           "    meta l4proto != udp return\n"
           "    udp dport 53 return\n"
           "    ip daddr { 127.0.0.0/8, 224.0.0.0/4, 255.255.255.255 } return\n"
           "    ip6 daddr { ::1, fe80::/10, ff00::/8 } return\n"
           "    fib daddr type { local, broadcast, multicast } return\n"
           "    meta mark set " +
           tunMark + "\n";
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The forwarded listeners listen on every address: they answer only what the capture redirected to
// them, never a host that connects to their port directly.
std::string forwardedListeners(const CaptureSpec& spec)
{
    std::string rules;
    if (spec.forwardedPort != 0)
        rules += "    meta nfproto ipv4 tcp dport " + std::to_string(spec.forwardedPort) +
                 " ct status & dnat == 0 reject with tcp reset\n";
    if (spec.forwardedPort6 != 0)
        rules += "    meta nfproto ipv6 tcp dport " + std::to_string(spec.forwardedPort6) +
                 " ct status & dnat == 0 reject with tcp reset\n";
    return rules;
}

// What this machine routes for others, for the whole machine: a redirect in prerouting takes a new TCP
// flow to the forwarded listener on the incoming interface's address (the translation outlives the
// engine in connection tracking, so a flow cut by its end is reset, never continued direct); UDP,
// DNS included, is marked for the TUN device as the machine's own; the forward hook refuses the rest.
// A flow to this machine itself, to the upstream, or one that a NAT rule of the machine's translated
// before (a published port) is left alone.
std::string forwardedChains(const CaptureSpec& spec, const std::string& exemptReturn, const std::string& exemptAccept)
{
    const std::string mark = hex(spec.socketMark);
    const std::string syn = "tcp flags & (syn | ack) == syn ";
    std::string divert = "  chain forward_divert {\n    type nat hook prerouting priority -90; policy accept;\n"
                         "    iifname \"lo\" return\n"
                         "    fib daddr type local return\n" +
                         exemptReturn;
    if (spec.forwardedPort != 0)
        divert += "    meta nfproto ipv4 " + syn + "ct mark set " + mark +
                  " redirect to :" + std::to_string(spec.forwardedPort) + "\n";
    if (spec.forwardedPort6 != 0)
        divert += "    meta nfproto ipv6 " + syn + "ct mark set " + mark +
                  " redirect to :" + std::to_string(spec.forwardedPort6) + "\n";
    divert += "  }\n";
    const bool tun = !spec.tunDevice.empty();
    const std::string device = "\"" + spec.tunDevice + "\"";
    std::string udp;
    if (tun)
        udp = "  chain forward_udp {\n    type filter hook prerouting priority mangle; policy accept;\n"
              "    iifname { \"lo\", " +
              device +
              " } return\n"
              "    meta l4proto != udp return\n"
              "    fib daddr type { local, broadcast, multicast } return\n"
              "    ip daddr { 224.0.0.0/4, 255.255.255.255 } return\n"
              "    ip6 daddr { fe80::/10, ff00::/8 } return\n"
              "    meta mark set " +
              hex(spec.tunMark) + "\n  }\n";
    // Answers of flows forwarded before (and of the ones the device carries) are established; so are
    // connections open before the start, which go on as the machine's own do.
    const std::string guard = "  chain forward_guard {\n    type filter hook forward priority 0; policy accept;\n"
                              "    ct state established,related accept\n"
                              "    ct status dnat accept\n" +
                              (tun ? "    oifname " + device + " meta mark " + hex(spec.tunMark) + " accept\n" : "") +
                              exemptAccept +
                              "    tcp flags & (syn | ack) != syn accept\n"
                              "    meta l4proto tcp reject with tcp reset\n"
                              "    reject\n  }\n";
    return divert + udp + guard;
}

// Listed programs' first packets: the user's other sockets' first packet of each new TCP or UDP flow is
// marked to be held (FirstPackets' table queues it, after connection tracking and before the capture's
// route and translation chains); it comes back with the listed mark or none. Loopback, link-local, the
// upstream, and packets that carry a mark already (the engine's own) are never held. Should nobody
// hold it (the engine gone), the held mark is taken off again.
std::string holdChains(const CaptureSpec& spec, const std::string& cgroupMatch, const std::string& exemptReturn)
{
    const CaptureSpec::Cgroup& cgroup = *spec.onlyCgroup;
    const std::string user = "meta skuid " + std::to_string(cgroup.user) + " ";
    const std::string held = hex(cgroup.heldMark);
    const std::string listedMark = hex(cgroup.listedMark);
    return "  chain hold_first {\n    type filter hook output priority -195; policy accept;\n"
           "    meta mark != 0 return\n"
           "    ct status & confirmed != 0 return\n"
           "    " +
           cgroupMatch +
           " return\n"
           "    ip daddr 127.0.0.0/8 return\n"
           "    ip6 daddr { ::1, fe80::/10 } return\n" +
           exemptReturn + "    " + user + "tcp flags & (syn | ack) == syn meta mark set " + held + "\n    " + user +
           "meta l4proto udp meta mark set " + held +
           "\n  }\n"
           "  chain held_back {\n    type filter hook output priority -185; policy accept;\n"
           "    meta mark " +
           held + " meta mark set 0\n    meta mark " + listedMark + " meta l4proto udp ct mark set " + listedMark +
           "\n  }\n";
}

} // namespace

std::string Capture::ruleset(const CaptureSpec& spec)
{
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", spec.socketMark);
    std::ostringstream exemptNat;
    std::ostringstream exemptGuard;
    for (const auto& exempt : spec.exempt) {
        const std::string family = exempt.address.is_v6() ? "ip6" : "ip";
        const std::string match =
            family + " daddr " + exempt.address.to_string() + " tcp dport " + std::to_string(exempt.port);
        exemptNat << "    " << match << " return\n";
        exemptGuard << "    " << match << " accept\n";
    }
    const std::string dns = std::to_string(spec.dnsPort);
    const std::string dns6 = std::to_string(spec.dnsPort6);
    const bool ipv6 = spec.tcpPort6 != 0 && spec.dnsPort6 != 0;
    // A TCP flow is captured from its SYN only: a connection that began before the capture, first
    // seen here in mid-stream, is left to go on.
    const std::string syn = "tcp flags & (syn | ack) == syn ";
    const std::string redirected = "ct mark set " + std::string(mark) + " redirect to :";
    // Each family to its own listeners: a redirect keeps the family (127.0.0.1 or ::1).
    std::string dnsRedirect = "    meta nfproto ipv4 udp dport 53 " + redirected + dns +
                              "\n    meta nfproto ipv4 tcp dport 53 " + syn + redirected + dns + "\n";
    if (ipv6)
        dnsRedirect += "    meta nfproto ipv6 udp dport 53 " + redirected + dns6 +
                       "\n    meta nfproto ipv6 tcp dport 53 " + syn + redirected + dns6 + "\n";
    // Loopback, and IPv6 link-local (the local link, never anything past it), stay local.
    const std::string local = "    ip daddr 127.0.0.0/8 return\n"
                              "    ip6 daddr { ::1, fe80::/10 } return\n";
    // For the whole machine a local resolver (127.0.0.53) is left alone and its own upstream is
    // captured; listed programs' DNS is taken first, so that such a resolver is not asked for them.
    const bool listed = spec.onlyCgroup.has_value();
    std::ostringstream divert;
    divert << "    meta mark " << mark << " return\n";
    if (!ipv6)
        divert << "    meta nfproto ipv6 return\n";
    if (listed)
        divert << dnsRedirect << local << exemptNat.str();
    else
        divert << local << exemptNat.str() << dnsRedirect;
    divert << "    meta nfproto ipv4 " << syn << redirected << spec.tcpPort << "\n";
    if (ipv6)
        divert << "    meta nfproto ipv6 " << syn << redirected << spec.tcpPort6 << "\n";
    // Each base chain holds its rules, or, for listed programs only, sends their sockets to a chain
    // with those rules and accepts everything else.
    // A first packet that FirstPackets held and found to be a listed program's comes back with the
    // listed mark, and is taken as theirs; so is the rest of its flow where a later packet is not
    // translated by connection tracking alone (UDP to the device, and the guard).
    const bool holds = listed && spec.onlyCgroup->heldMark != 0;
    const std::string cgroupMatch =
        listed ? "socket cgroupv2 level " + std::to_string(spec.onlyCgroup->level) + " \"" + spec.onlyCgroup->path + "\""
               : std::string();
    const auto chain = [&](const char* name, const char* hook, const std::string& rules, bool byFlow = false) {
        std::string text = "  chain " + std::string(name) + " {\n    type " + hook + "; policy accept;\n";
        if (!listed)
            return text + rules + "  }\n";
        const std::string jump = std::string(" jump ") + name + "_listed\n";
        text += "    " + cgroupMatch + jump;
        if (holds) {
            text += "    meta mark " + hex(spec.onlyCgroup->listedMark) + jump;
            if (byFlow)
                text += "    ct mark " + hex(spec.onlyCgroup->listedMark) + jump;
        }
        return text + "  }\n  chain " + name + "_listed {\n" + rules + "  }\n";
    };
    // UDP to the TUN device: marked in a route chain, which chooses the route again after a change
    // of mark, and dropped should a marked packet go out by any other device (the device gone, say).
    // Local, broadcast and multicast destinations are no datagrams for the line. Listed programs'
    // UDP is marked only while their UDP is switched on (setListedUdp); else it is refused.
    const bool tun = !spec.tunDevice.empty();
    char tunMark[16];
    std::snprintf(tunMark, sizeof tunMark, "0x%08x", spec.tunMark);
    const std::string device = "\"" + spec.tunDevice + "\"";
    std::string tunChains;
    std::string tunGuard;
    if (tun) {
        const std::string marking = listed && !spec.listedUdp ? std::string() : udpMarkRules(spec);
        tunChains = chain("route_udp", "route hook output priority mangle", marking, true) +
                    // Answers come in through the device: with the mark, a strict reverse-path filter
                    // finds them on the route they came by (answers to forwarded flows are routed by
                    // the main table all the same: see TunDevice).
                    "  chain from_tun {\n    type filter hook prerouting priority mangle; policy accept;\n"
                    "    iifname " +
                    device + " meta mark set " + tunMark +
                    "\n  }\n"
                    // The output hook's chains all see the device chosen before the route chain chose
                    // again; only postrouting sees where a packet really goes. Answers that came in
                    // through the device carry the mark on their way to a host this machine forwards for.
                    "  chain tun_only {\n    type filter hook postrouting priority 0; policy accept;\n"
                    "    meta mark " +
                    tunMark + " oifname != " + device + " iifname != " + device + " drop\n  }\n";
        tunGuard = "    meta mark " + std::string(tunMark) + " accept\n    meta l4proto udp fib daddr type local accept\n";
    }
    // Runs after the redirect: a redirected packet already goes to 127.0.0.1 here. The output device
    // stays the uplink even then, so loopback is told by address. A TCP packet that is no SYN and of
    // no flow tracked as such belongs to a connection that was open before the capture.
    const std::string guard = "    meta mark " + std::string(mark) +
                              " accept\n" + tunGuard +
                              "    ct state established,related accept\n"
                              "    ip daddr 127.0.0.0/8 accept\n"
                              // The local link: link-local and link-scope multicast, and neighbour
                              // discovery for the link's neighbours (the upstream's included).
                              "    ip6 daddr { ::1, fe80::/10, ff02::/16 } accept\n"
                              "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept\n" +
                              exemptGuard.str() +
                              "    tcp flags & (syn | ack) != syn accept\n"
                              "    meta l4proto tcp reject with tcp reset\n"
                              "    reject\n";

    // The listeners answer only what the capture redirected to them (for listed programs: only
    // theirs), not another local user who connects to 127.0.0.1 and the port directly.
    const std::string tcpPort = std::to_string(spec.tcpPort);
    std::string listeners = "  chain listeners {\n    type filter hook input priority 0; policy accept;\n"
                            "    ip daddr 127.0.0.1 tcp dport { " +
                            tcpPort + ", " + dns +
                            " } ct status & dnat == 0 reject with tcp reset\n"
                            "    ip daddr 127.0.0.1 udp dport " +
                            dns + " ct status & dnat == 0 reject\n";
    if (ipv6)
        listeners += "    ip6 daddr ::1 tcp dport { " + std::to_string(spec.tcpPort6) + ", " + dns6 +
                     " } ct status & dnat == 0 reject with tcp reset\n"
                     "    ip6 daddr ::1 udp dport " +
                     dns6 + " ct status & dnat == 0 reject\n";
    if (!listed)
        listeners += forwardedListeners(spec);
    listeners += "  }\n";
    return "table inet " + std::string(tableName) + " {\n  flags owner\n" +
           (holds ? holdChains(spec, cgroupMatch, exemptNat.str()) : "") +
           chain("divert", "nat hook output priority -100", divert.str()) +
           chain("guard", "filter hook output priority 0", guard, true) + listeners + tunChains +
           (listed ? "" : forwardedChains(spec, exemptNat.str(), exemptGuard.str())) + "}\n";
}

#if defined(__linux__)
// nftables checks CAP_NET_ADMIN of the thread that opens its netlink socket and of the one that
// sends on it: both are the privileged thread, when pxcore-engine has one.
std::unique_ptr<Capture> Capture::install(const CaptureSpec& spec, std::string& error)
{
    // What a capture that was killed left in connection tracking would redirect again to its closed
    // listeners' ports.
    std::string why;
    if (!forgetRedirectedFlows(spec.socketMark, why))
        logLine(LogLevel::warning, why);
    const std::string text = ruleset(spec);
    nft_ctx* made = nullptr;
    PrivilegedThread::run([&] {
        nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
        if (!context) {
            error = "cannot open nftables";
            return;
        }
        nft_ctx_buffer_output(context);
        nft_ctx_buffer_error(context);
        if (nft_run_cmd_from_buffer(context, text.c_str()) != 0) {
            const char* why = nft_ctx_get_error_buffer(context);
            error = "nftables refused the capture: " + std::string(why ? why : "");
            while (!error.empty() && (error.back() == '\n'))
                error.pop_back();
            nft_ctx_free(context);
            return;
        }
        made = context;
    });
    if (!made)
        return nullptr;
    logLine(LogLevel::info, "capture installed");
    return std::unique_ptr<Capture>(new Capture(made, spec));
}

namespace
{

// The commands that put the listed programs' marking rules in place (on) or take them away.
std::string listedUdpCommands(const CaptureSpec& spec, bool on)
{
    const std::string chainName = "inet " + std::string(Capture::tableName) + " route_udp_listed";
    std::string commands = "flush chain " + chainName + "\n";
    if (!on)
        return commands;
    std::istringstream rules(udpMarkRules(spec));
    std::string rule;
    while (std::getline(rules, rule))
        commands += "add rule " + chainName + " " + rule.substr(rule.find_first_not_of(' ')) + "\n";
    return commands;
}

} // namespace

Capture::Capture(nft_ctx* context, const CaptureSpec& spec) : context(context), mark(spec.socketMark)
{
    if (spec.onlyCgroup && !spec.tunDevice.empty()) {
        listedUdpOn = listedUdpCommands(spec, true);
        listedUdpOff = listedUdpCommands(spec, false);
    }
}

bool Capture::setListedUdp(bool on, std::string& error)
{
    if (listedUdpOn.empty()) {
        error = "UDP cannot be carried: the capture has no TUN device";
        return false;
    }
    const std::string& commands = on ? listedUdpOn : listedUdpOff;
    bool changed = false;
    PrivilegedThread::run([&] {
        changed = nft_run_cmd_from_buffer(context, commands.c_str()) == 0;
        if (!changed) {
            const char* why = nft_ctx_get_error_buffer(context);
            error = "nftables refused the change of UDP: " + std::string(why ? why : "");
        }
    });
    if (changed)
        logLine(LogLevel::info, on ? "listed programs' UDP goes through the line" : "listed programs' UDP is refused");
    return changed;
}

Capture::~Capture()
{
    // The table is ours alone; deleting it at once beats waiting for the socket to close.
    PrivilegedThread::run([this] {
        const std::string command = std::string("delete table inet ") + tableName;
        nft_run_cmd_from_buffer(context, command.c_str());
        nft_ctx_free(context);
    });
    // After the table: a flow that began while it was going is marked too.
    std::string why;
    if (!forgetRedirectedFlows(mark, why))
        logLine(LogLevel::warning, why);
    logLine(LogLevel::info, "capture removed");
}

namespace
{

int keepEntry(nf_conntrack_msg_type, nf_conntrack* entry, void* found)
{
    static_cast<std::vector<nf_conntrack*>*>(found)->push_back(nfct_clone(entry));
    return NFCT_CB_CONTINUE;
}

} // namespace

bool Capture::forgetRedirectedFlows(uint32_t mark, std::string& error)
{
    // Connection tracking checks CAP_NET_ADMIN of the thread that opens its netlink socket and of
    // the one that sends on it, as nftables does.
    bool listed = false;
    PrivilegedThread::run([&] {
        nfct_handle* handle = nfct_open(CONNTRACK, 0);
        if (!handle) {
            error = std::string("cannot open connection tracking: ") + std::strerror(errno);
            return;
        }
        // The entries are listed first and deleted after: the socket answers one request at a time.
        std::vector<nf_conntrack*> found;
        nfct_callback_register(handle, NFCT_T_ALL, keepEntry, &found);
        listed = true;
        for (const uint8_t family : {AF_INET, AF_INET6}) {
            nfct_filter_dump* filter = nfct_filter_dump_create();
            const nfct_filter_dump_mark byMark{mark, 0xffffffff};
            nfct_filter_dump_set_attr(filter, NFCT_FILTER_DUMP_MARK, &byMark);
            nfct_filter_dump_set_attr_u8(filter, NFCT_FILTER_DUMP_L3NUM, family);
            if (listed && nfct_query(handle, NFCT_Q_DUMP_FILTER, filter) != 0) {
                error = std::string("cannot list connection tracking: ") + std::strerror(errno);
                listed = false;
            }
            nfct_filter_dump_destroy(filter);
        }
        nfct_callback_unregister(handle);
        for (nf_conntrack* entry : found) {
            // One that ended meanwhile is gone already.
            if (nfct_query(handle, NFCT_Q_DESTROY, entry) != 0 && errno != ENOENT && listed) {
                error = std::string("cannot delete a connection-tracking entry: ") + std::strerror(errno);
                listed = false;
            }
            nfct_destroy(entry);
        }
        nfct_close(handle);
    });
    return listed;
}

#else
// Windows captures through the virtual adapter of the configuration's "tun" line, which this core
// does not build yet.
std::unique_ptr<Capture> Capture::install(const CaptureSpec&, std::string& error)
{
    error = "no capture on this platform";
    return nullptr;
}

Capture::~Capture() = default;

bool Capture::setListedUdp(bool, std::string& error)
{
    error = "no capture on this platform";
    return false;
}

bool Capture::forgetRedirectedFlows(uint32_t, std::string&)
{
    return true;
}
#endif

bool hasNetAdmin()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0)
            continue;
        const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
        constexpr int capNetAdmin = 12;
        return (effective >> capNetAdmin) & 1;
    }
    return false;
}

} // namespace pxcore
