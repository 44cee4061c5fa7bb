#include "Capture.h"

#include "Log.h"

#if defined(__linux__)
#include <nftables/libnftables.h>
#endif

#include <cstdio>
#include <fstream>
#include <sstream>

namespace pxcore
{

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
    if (spec.onlyCgroup) {
        // The listed programs' sockets only: the base chains send those to chains of their own and
        // accept everything else. DNS is taken first, so that a local resolver (127.0.0.53) is not
        // asked for them either.
        const std::string match = "socket cgroupv2 level " + std::to_string(spec.onlyCgroup->level) + " \"" +
                                  spec.onlyCgroup->path + "\"";
        std::ostringstream text;
        text << "table inet " << tableName << " {\n"
             << "  flags owner\n"
             << "  chain divert {\n"
             << "    type nat hook output priority -100; policy accept;\n"
             << "    " << match << " jump divert_listed\n"
             << "  }\n"
             << "  chain divert_listed {\n"
             << "    meta mark " << mark << " return\n"
             << "    meta nfproto ipv6 return\n"
             << "    udp dport 53 redirect to :" << dns << "\n"
             << "    tcp dport 53 redirect to :" << dns << "\n"
             << "    ip daddr 127.0.0.0/8 return\n"
             << exemptNat.str()
             << "    meta l4proto tcp redirect to :" << spec.tcpPort << "\n"
             << "  }\n"
             << "  chain guard {\n"
             << "    type filter hook output priority 0; policy accept;\n"
             << "    " << match << " jump guard_listed\n"
             << "  }\n"
             << "  chain guard_listed {\n"
             << "    meta mark " << mark << " accept\n"
             << "    ct state established,related accept\n"
             << "    ip daddr 127.0.0.0/8 accept\n"
             << "    ip6 daddr ::1 accept\n"
             << exemptGuard.str()
             << "    meta l4proto tcp reject with tcp reset\n"
             << "    reject\n"
             << "  }\n"
             << "}\n";
        return text.str();
    }
    std::ostringstream text;
    text << "table inet " << tableName << " {\n"
         << "  flags owner\n"
         << "  chain divert {\n"
         << "    type nat hook output priority -100; policy accept;\n"
         << "    meta mark " << mark << " return\n"
         << "    ip daddr 127.0.0.0/8 return\n"
         << "    meta nfproto ipv6 return\n"
         << exemptNat.str()
         << "    udp dport 53 redirect to :" << dns << "\n"
         << "    tcp dport 53 redirect to :" << dns << "\n"
         << "    meta l4proto tcp redirect to :" << spec.tcpPort << "\n"
         << "  }\n"
         // Runs after the redirect: a redirected packet already goes to 127.0.0.1 here. The output
         // device stays the uplink even then, so loopback is told by address.
         << "  chain guard {\n"
         << "    type filter hook output priority 0; policy accept;\n"
         << "    meta mark " << mark << " accept\n"
         << "    ct state established,related accept\n"
         << "    ip daddr 127.0.0.0/8 accept\n"
         << "    ip6 daddr ::1 accept\n"
         << exemptGuard.str()
         << "    meta l4proto tcp reject with tcp reset\n"
         << "    reject\n"
         << "  }\n"
         << "}\n";
    return text.str();
}

#if defined(__linux__)
std::unique_ptr<Capture> Capture::install(const CaptureSpec& spec, std::string& error)
{
    nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context) {
        error = "cannot open nftables";
        return nullptr;
    }
    nft_ctx_buffer_output(context);
    nft_ctx_buffer_error(context);
    const std::string text = ruleset(spec);
    if (nft_run_cmd_from_buffer(context, text.c_str()) != 0) {
        const char* why = nft_ctx_get_error_buffer(context);
        error = "nftables refused the capture: " + std::string(why ? why : "");
        while (!error.empty() && (error.back() == '\n'))
            error.pop_back();
        nft_ctx_free(context);
        return nullptr;
    }
    logLine(LogLevel::info, "capture installed");
    return std::unique_ptr<Capture>(new Capture(context));
}

Capture::~Capture()
{
    // The table is ours alone; deleting it at once beats waiting for the socket to close.
    const std::string command = std::string("delete table inet ") + tableName;
    nft_run_cmd_from_buffer(context, command.c_str());
    nft_ctx_free(context);
    logLine(LogLevel::info, "capture removed");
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
