#include "Tun.h"

#include "Log.h"
#include "Privilege.h"

#include <asio/ip/address_v4.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#if defined(__linux__)
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pxcore
{

namespace
{

std::vector<std::string_view> fields(std::string_view text)
{
    std::vector<std::string_view> parts;
    while (true) {
        const size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
            part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
            part.remove_suffix(1);
        parts.push_back(part);
        if (comma == std::string_view::npos)
            return parts;
        text.remove_prefix(comma + 1);
    }
}

bool isIpv4(std::string_view text, uint32_t& value)
{
    std::error_code error;
    const auto address = asio::ip::make_address_v4(std::string(text), error);
    value = error ? 0 : address.to_uint();
    return !error;
}

} // namespace

std::optional<TunLine> TunLine::parse(std::string_view text, std::string& error)
{
    const auto parts = fields(text);
    if (parts.size() != 5) {
        error = "the tun line needs name, address, netmask, gateway and MTU";
        return std::nullopt;
    }
    TunLine line;
    const std::string_view name = parts[0];
    const bool nameIsSound =
        !name.empty() && name.size() <= 15 && name != "." && name != ".." &&
        std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        });
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;
    int mtu = 0;
    const auto [end, mtuError] = std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), mtu);
    if (!nameIsSound) {
        error = "the tun line's device name is not one";
    } else if (!isIpv4(parts[1], address) || !isIpv4(parts[3], gateway)) {
        error = "the tun line's address and gateway must be IPv4 addresses";
    } else if (!isIpv4(parts[2], netmask) || netmask == 0 || ((~netmask + 1) & ~netmask) != 0) {
        error = "the tun line's netmask is not one";
    } else if (mtuError != std::errc() || end != parts[4].data() + parts[4].size() || mtu < 576 || mtu > 65535) {
        error = "the tun line's MTU must be 576 to 65535";
    } else {
        line.name = name;
        line.address = parts[1];
        line.netmask = parts[2];
        line.gateway = parts[3];
        line.mtu = mtu;
        return line;
    }
    return std::nullopt;
}

#if defined(__linux__)

namespace
{

// One rtnetlink request: a header, a fixed part and 32-bit attributes.
class Request
{
public:
    template <typename Body> Request(uint16_t type, uint16_t flags, const Body& body)
    {
        bytes.resize(NLMSG_LENGTH(sizeof body));
        auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        header->nlmsg_seq = 1;
        std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
        finish();
    }

    Request& add(uint16_t type, uint32_t value)
    {
        const size_t at = NLMSG_ALIGN(bytes.size());
        bytes.resize(at + RTA_SPACE(sizeof value));
        auto* attribute = reinterpret_cast<rtattr*>(bytes.data() + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(sizeof value));
        std::memcpy(bytes.data() + at + RTA_LENGTH(0), &value, sizeof value);
        finish();
        return *this;
    }

    Request& add(uint16_t type, const std::string& value)
    {
        const size_t at = NLMSG_ALIGN(bytes.size());
        bytes.resize(at + RTA_SPACE(value.size() + 1));
        auto* attribute = reinterpret_cast<rtattr*>(bytes.data() + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(value.size() + 1));
        std::memcpy(bytes.data() + at + RTA_LENGTH(0), value.c_str(), value.size() + 1);
        finish();
        return *this;
    }

    std::vector<uint8_t> bytes;

private:
    void finish() { reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len = static_cast<uint32_t>(bytes.size()); }
};

// Sends a request and reads its acknowledgement: 0, or the kernel's error as a negative errno. Only
// system calls and the stack: the guardian calls it after fork.
int exchange(int socket, const std::vector<uint8_t>& request)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(socket, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return -errno;
    alignas(nlmsghdr) char answer[1024];
    while (true) {
        const ssize_t got = recv(socket, answer, sizeof answer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))))
            return got < 0 ? -errno : -EPROTO;
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (header->nlmsg_type != NLMSG_ERROR)
            continue;
        nlmsgerr acknowledgement;
        std::memcpy(&acknowledgement, answer + NLMSG_HDRLEN, sizeof acknowledgement);
        return acknowledgement.error;
    }
}

Request rule(uint16_t type,
             uint8_t family,
             uint32_t mark,
             uint32_t table = TunDevice::table,
             uint32_t priority = TunDevice::table)
{
    fib_rule_hdr body{};
    body.family = family;
    body.action = FR_ACT_TO_TBL;
    Request request(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0, body);
    request.add(FRA_FWMARK, mark).add(FRA_FWMASK, 0xffffffff).add(FRA_TABLE, table);
    request.add(FRA_PRIORITY, priority);
    return request;
}

// Answers written into the device carry the mark too (a reverse-path filter finds their source on the
// device by it): this rule, before the device's, routes them by the main table, so that an answer to a
// flow forwarded for another host goes on to it instead of back into the device. The filter's own
// look-up comes from the interface the answer leaves by, and so still finds the device.
Request answerRule(uint16_t type, uint8_t family, uint32_t mark, const std::string& device = {})
{
    Request request = rule(type, family, mark, RT_TABLE_MAIN, TunDevice::table - 1);
    if (!device.empty())
        request.add(FRA_IFNAME, device);
    return request;
}

Request defaultRoute(uint8_t family, uint32_t device)
{
    rtmsg body{};
    body.rtm_family = family;
    body.rtm_protocol = RTPROT_BOOT;
    body.rtm_scope = family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    body.rtm_type = RTN_UNICAST;
    Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, body);
    request.add(RTA_TABLE, TunDevice::table).add(RTA_OIF, device);
    return request;
}

int openNetlink()
{
    return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
}

// Deletes each request's rule until none is left.
int deleteAll(int socket, const std::vector<std::vector<uint8_t>>& deletes)
{
    for (const auto& request : deletes) {
        for (int removed = 0; removed < 64; ++removed) {
            const int result = exchange(socket, request);
            if (result == -ENOENT)
                break;
            if (result != 0)
                return result;
        }
    }
    return 0;
}

std::vector<std::vector<uint8_t>> ruleDeletes(uint32_t mark)
{
    return {rule(RTM_DELRULE, AF_INET, mark).bytes,
            rule(RTM_DELRULE, AF_INET6, mark).bytes,
            answerRule(RTM_DELRULE, AF_INET, mark).bytes,
            answerRule(RTM_DELRULE, AF_INET6, mark).bytes};
}

// The guardian, after fork: only system calls, on what was prepared before it. It waits for the
// pipe's end (every write end closed: the engine closed it or ended, however), removes the rules
// and ends.
[[noreturn]] void guard(int wake, int netlink, const std::vector<std::vector<uint8_t>>& deletes)
{
    // Named apart from the engine in ps, and apart from the terminal's signals and whatever the
    // engine's process group is sent.
    prctl(PR_SET_NAME, "pxcore-guardian", 0, 0, 0);
    setsid();
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2})
        sigaction(signal, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // No descriptor of the engine's stays open here: its control socket above all, whose closing
    // tells the engine's parent that the engine ended.
    const unsigned low = static_cast<unsigned>(std::min(wake, netlink));
    const unsigned high = static_cast<unsigned>(std::max(wake, netlink));
    if (syscall(SYS_close_range, high + 1, ~0u, 0u) == 0) {
        if (low > 0)
            syscall(SYS_close_range, 0u, low - 1, 0u);
        if (high > low + 1)
            syscall(SYS_close_range, low + 1, high - 1, 0u);
    } else {
        // Before Linux 5.9: one by one, up to the engine's highest descriptor limit.
        for (int descriptor = 0; descriptor < 65536; ++descriptor)
            if (descriptor != wake && descriptor != netlink)
                close(descriptor);
    }
    char byte;
    while (true) {
        const ssize_t got = read(wake, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    deleteAll(netlink, deletes);
    _exit(0);
}

bool writeSetting(const std::string& path, const char* value)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const bool written = write(file, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
    close(file);
    return written;
}

// On the calling thread, which must hold the privilege.
bool removeRulesHere(uint32_t mark, std::string& error)
{
    const int netlink = openNetlink();
    if (netlink < 0) {
        error = std::string("cannot open rtnetlink: ") + std::strerror(errno);
        return false;
    }
    const int result = deleteAll(netlink, ruleDeletes(mark));
    close(netlink);
    if (result != 0)
        error = std::string("cannot remove the capture's routing rules: ") + std::strerror(-result);
    return result == 0;
}

} // namespace

bool TunDevice::removeRules(uint32_t mark, std::string& error)
{
    bool removed = false;
    PrivilegedThread::run([&] { removed = removeRulesHere(mark, error); });
    return removed;
}

std::unique_ptr<TunDevice> TunDevice::open(const TunLine& line, uint32_t mark, std::string& error)
{
    std::unique_ptr<TunDevice> made(new TunDevice);
    made->mark = mark;
    made->device = line.name;
    PrivilegedThread::run([&] {
        // Closes the netlink socket (when open) and says why, with the error of the call that failed.
        int netlink = -1;
        const auto fail = [&](const std::string& what, int code = errno) {
            error = what + ": " + std::strerror(code);
            if (netlink >= 0)
                close(netlink);
        };
        // What a killed engine left, before the guardian that removes what this one makes.
        const auto deletes = ruleDeletes(mark);
        netlink = openNetlink();
        if (netlink < 0)
            return fail("cannot open rtnetlink");
        if (const int result = deleteAll(netlink, deletes); result != 0)
            return fail("cannot remove earlier routing rules", -result);
        int pipe[2];
        if (pipe2(pipe, O_CLOEXEC) != 0)
            return fail("cannot make a pipe");
        const pid_t guardian = fork();
        if (guardian == 0)
            guard(pipe[0], netlink, deletes);
        close(pipe[0]);
        if (guardian < 0) {
            close(pipe[1]);
            return fail("cannot start the guardian of the routing rules");
        }
        made->guardian = guardian;
        made->guardianPipe = pipe[1];

        made->fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (made->fd < 0)
            return fail("cannot open /dev/net/tun");
        ifreq request{};
        std::memcpy(request.ifr_name, line.name.c_str(), line.name.size());
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // A persistent device of that name would be joined, not made, and would outlive us.
        if (ioctl(made->fd, TUNSETIFF, &request) != 0 || ioctl(made->fd, TUNGETIFF, &request) != 0)
            return fail("cannot make the TUN device " + line.name);
        if (request.ifr_flags & IFF_PERSIST)
            return fail("a persistent device named " + line.name + " is in the way", EEXIST);
        const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        request.ifr_mtu = mtu;
        bool configured = control >= 0 && ioctl(control, SIOCSIFMTU, &request) == 0 &&
                          ioctl(control, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        configured = configured && ioctl(control, SIOCSIFFLAGS, &request) == 0 &&
                     ioctl(control, SIOCGIFINDEX, &request) == 0;
        const int code = errno;
        if (control >= 0)
            close(control);
        if (!configured)
            return fail("cannot bring " + line.name + " up", code);
        const auto index = static_cast<uint32_t>(request.ifr_ifindex);
        // Answers come in through the device from addresses that the main table routes elsewhere: a
        // strict reverse-path filter takes their mark into account (the capture marks them).
        if (!writeSetting("/proc/sys/net/ipv4/conf/" + line.name + "/src_valid_mark", "1"))
            logLine(LogLevel::warning, "cannot set src_valid_mark on " + line.name + ": " + std::strerror(errno));
        // IPv4 or nothing; IPv6 where the machine has it (else its UDP stays refused).
        for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
            int result = exchange(netlink, defaultRoute(family, index).bytes);
            if (result == 0)
                result = exchange(netlink, answerRule(RTM_NEWRULE, family, mark, line.name).bytes);
            if (result == 0)
                result = exchange(netlink, rule(RTM_NEWRULE, family, mark).bytes);
            if (result == 0)
                continue;
            const std::string what = std::string("cannot route ") + (family == AF_INET ? "IPv4" : "IPv6") +
                                     " UDP to " + line.name;
            if (family == AF_INET6) {
                logLine(LogLevel::warning, what + ": " + std::strerror(-result) + "; IPv6 UDP is refused");
                continue;
            }
            return fail(what, -result);
        }
        close(netlink);
    });
    if (!error.empty())
        return nullptr;
    logLine(LogLevel::info, "UDP goes through " + line.name);
    return made;
}

TunDevice::~TunDevice()
{
    PrivilegedThread::run([this] {
        std::string why;
        if (guardian > 0 && !removeRulesHere(mark, why))
            logLine(LogLevel::warning, why);
        // The device, and the routes through it, go with it.
        if (fd >= 0)
            close(fd);
    });
    if (guardianPipe >= 0)
        close(guardianPipe);
    if (guardian > 0) {
        while (waitpid(guardian, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

#else
bool TunDevice::removeRules(uint32_t, std::string&)
{
    return true;
}

std::unique_ptr<TunDevice> TunDevice::open(const TunLine&, uint32_t, std::string& error)
{
    error = "no TUN device on this platform";
    return nullptr;
}

TunDevice::~TunDevice() = default;
#endif

} // namespace pxcore
