#pragma once

#include "PosixSockets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <vector>

// Many short flows at once, by name, for load tests and the bench: a server that greets each connection
// with "ok\n" and closes it, and a client that looks names up over UDP (one socket a question, as a
// resolver does) and connects to each address it is given. Plain POSIX, one thread each.
namespace testing
{

// Runs the job on a thread of its own inside the network namespace at path (/run/netns/NAME), and
// waits for it; false when the namespace cannot be entered. Sockets made there stay in that namespace.
inline bool runInNetns(const std::string& path, const std::function<void()>& job)
{
    bool entered = false;
    std::thread worker([&] {
        const int netns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        entered = netns >= 0 && setns(netns, CLONE_NEWNET) == 0;
        if (netns >= 0)
            close(netns);
        if (entered)
            job();
    });
    worker.join();
    return entered;
}

// Writes "ok\n" to every connection it accepts on address:port, and closes it. Its socket is made in
// the network namespace of the thread that constructs it.
class Greeter
{
public:
    Greeter(const char* address, uint16_t port)
        : listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
          wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in at = ipv4(address, port);
        listening =
            bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && listen(listener, 4096) == 0;
        worker = std::thread([this] { serve(); });
    }

    ~Greeter()
    {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
        worker.join();
        close(listener);
        close(wake);
    }

    Greeter(const Greeter&) = delete;
    Greeter& operator=(const Greeter&) = delete;

    bool listening = false;
    std::atomic<size_t> greeted{0};

private:
    void serve()
    {
        pollfd ready[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        while (poll(ready, 2, -1) >= 0 || errno == EINTR) {
            if (ready[1].revents)
                return;
            for (int connection; (connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                if (sendAll(connection, "ok\n", 3))
                    ++greeted;
                close(connection);
            }
        }
    }

    int listener;
    int wake;
    std::thread worker;
};

// Answers every A question it gets on address:53 with one address, and every other question with no
// record, on a thread of its own; its socket is made in the network namespace of the thread that
// constructs it.
class NameServer
{
public:
    NameServer(const char* address, const char* answer)
        : socket_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          answered(ipv4(answer, 0).sin_addr.s_addr)
    {
        const int room = 4 << 20;
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        const sockaddr_in at = ipv4(address, 53);
        listening = bind(socket_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        worker = std::thread([this] { serve(); });
    }

    ~NameServer()
    {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
        worker.join();
        close(socket_);
        close(wake);
    }

    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    bool listening = false;

private:
    void serve()
    {
        pollfd ready[2] = {{socket_, POLLIN, 0}, {wake, POLLIN, 0}};
        uint8_t message[512 + 16];
        while (poll(ready, 2, -1) >= 0 || errno == EINTR) {
            if (ready[1].revents)
                return;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                recvfrom(socket_, message, 512, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 17 || (message[2] & 0x80))
                continue;
            // The question ends with its type and class, four bytes after the name's last label.
            size_t end = 12;
            while (end < static_cast<size_t>(got) && message[end] != 0)
                end += message[end] + 1u;
            end += 5;
            if (end > static_cast<size_t>(got))
                continue;
            const bool typeA = message[end - 4] == 0 && message[end - 3] == 1;
            message[2] = 0x81; // an answer, recursion desired
            message[3] = 0x80; // recursion available, no error
            message[6] = 0;
            message[7] = typeA ? 1 : 0;
            std::fill(message + 8, message + 12, 0);
            size_t size = end;
            if (typeA) {
                const uint8_t record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                std::memcpy(message + size, record, sizeof record);
                std::memcpy(message + size + sizeof record, &answered, 4);
                size += sizeof record + 4;
            }
            sendto(socket_, message, size, 0, reinterpret_cast<const sockaddr*>(&from), length);
        }
    }

    int socket_;
    int wake;
    uint32_t answered;
    std::thread worker;
};

// What a burst came to.
struct BurstFigures
{
    size_t unanswered = 0;      // questions without an answer within the limit
    size_t failed = 0;          // answers without an address, and connections that brought no greeting
    std::vector<double> millis; // each flow that succeeded, from its question to its end
    std::map<int, size_t> why;  // failed connections by errno (0: ended without the greeting)

    // The time within which this share (0 to 1) of the flows that succeeded ended.
    double percentile(double share) const
    {
        if (millis.empty())
            return 0;
        std::vector<double> sorted = millis;
        std::sort(sorted.begin(), sorted.end());
        const auto index = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
        return sorted[std::clamp<size_t>(index, 1, sorted.size()) - 1];
    }
};

struct BurstPlan
{
    sockaddr_in dns{};        // where the questions go
    std::string prefix = "n"; // the names asked: <prefix><number>.test
    size_t names = 0;         // numbers go round this many names; 0: a name of its own for each flow
    size_t total = 0;         // flows in all
    size_t atOnce = 0;        // at most this many at a time
    uint16_t port = 0;        // connect to each answered address on this port; 0: questions only
    int limitMs = 5000;       // for an answer, and then for the greeting
    // Instead of a look-up, the name goes to this SOCKS5 proxy in a CONNECT request for the port.
    std::optional<sockaddr_in> socks;
    std::string username = "u";
    std::string password = "p";
};

namespace burst_detail
{

inline std::vector<uint8_t> question(uint16_t id, const std::string& name)
{
    std::vector<uint8_t> bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        bytes.push_back(static_cast<uint8_t>(dot - start));
        bytes.insert(bytes.end(),
                     name.begin() + static_cast<std::ptrdiff_t>(start),
                     name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    bytes.insert(bytes.end(), {0, 0, 1, 0, 1});
    return bytes;
}

// The address of an answer to question id that carries one A record last (what the servers here
// answer); 0 when it is no such answer.
inline uint32_t answeredAddress(const uint8_t* bytes, size_t size, uint16_t id)
{
    if (size < 16 || bytes[0] != (id >> 8) || bytes[1] != (id & 0xff) || !(bytes[2] & 0x80) || (bytes[3] & 0x0f) != 0 ||
        (bytes[6] << 8 | bytes[7]) == 0)
        return 0;
    uint32_t address = 0;
    std::memcpy(&address, bytes + size - 4, 4);
    return address;
}

} // namespace burst_detail

// Runs the plan from the calling thread, in its network namespace.
inline BurstFigures burst(const BurstPlan& plan)
{
    using Clock = std::chrono::steady_clock;
    struct Flow
    {
        int dns = -1;
        int tcp = -1;
        bool connected = false;
        std::string name;
        std::string received;
        int socksStep = 3; // the SOCKS5 message whose answer it waits for; 3: none, or all answered
        uint16_t id = 0;
        Clock::time_point began;
        Clock::time_point deadline;
    };
    BurstFigures figures;
    std::vector<Flow> flows(plan.atOnce);
    const int events = epoll_create1(EPOLL_CLOEXEC);
    size_t started = 0;
    size_t running = 0;
    const auto watch = [&](int fd, uint32_t what, size_t slot, int op) {
        epoll_event event{what, {}};
        event.data.u64 = slot;
        epoll_ctl(events, op, fd, &event);
    };
    const auto release = [&](Flow& flow) {
        for (int* fd : {&flow.dns, &flow.tcp}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        --running;
    };
    const auto end = [&](size_t slot, bool succeeded, int error = 0) {
        Flow& flow = flows[slot];
        if (succeeded)
            figures.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - flow.began).count());
        else if (flow.tcp >= 0)
            ++figures.why[error];
        figures.failed += succeeded ? 0 : 1;
        release(flow);
    };
    const auto connectTo = [&](size_t slot, const sockaddr_in& to) {
        Flow& flow = flows[slot];
        flow.tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (flow.tcp < 0 ||
            (connect(flow.tcp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            end(slot, false, errno);
            return;
        }
        flow.deadline = Clock::now() + std::chrono::milliseconds(plan.limitMs);
        watch(flow.tcp, EPOLLOUT | EPOLLIN, slot, EPOLL_CTL_ADD);
    };
    const auto start = [&](size_t slot) {
        Flow& flow = flows[slot];
        flow = Flow{};
        flow.id = static_cast<uint16_t>(started);
        flow.name = plan.prefix + std::to_string(plan.names ? started % plan.names : started) + ".test";
        flow.began = Clock::now();
        flow.deadline = flow.began + std::chrono::milliseconds(plan.limitMs);
        ++started;
        ++running;
        if (plan.socks) {
            flow.socksStep = 0;
            connectTo(slot, *plan.socks);
            return;
        }
        const std::vector<uint8_t> asked = burst_detail::question(flow.id, flow.name);
        flow.dns = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (flow.dns < 0 || connect(flow.dns, reinterpret_cast<const sockaddr*>(&plan.dns), sizeof plan.dns) != 0 ||
            send(flow.dns, asked.data(), asked.size(), 0) != static_cast<ssize_t>(asked.size())) {
            end(slot, false);
            return;
        }
        watch(flow.dns, EPOLLIN, slot, EPOLL_CTL_ADD);
    };
    const auto answered = [&](size_t slot) {
        Flow& flow = flows[slot];
        uint8_t answer[512];
        const ssize_t got = recv(flow.dns, answer, sizeof answer, 0);
        if (got < 0)
            return; // not this socket's turn yet, or a refusal that a later answer may still follow
        const uint32_t address = burst_detail::answeredAddress(answer, static_cast<size_t>(got), flow.id);
        if (address == 0 || plan.port == 0) {
            end(slot, address != 0);
            return;
        }
        close(flow.dns);
        flow.dns = -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(plan.port);
        to.sin_addr.s_addr = address;
        connectTo(slot, to);
    };
    // SOCKS5 one message at a time, as a client waits for each answer (microsocks reads each message
    // with a read of its own): the greeting, the password, the CONNECT request. False when refused.
    const auto socksGoesOn = [&](Flow& flow) {
        static constexpr size_t answerSize[] = {2, 2, 10};
        static constexpr uint8_t accepted[] = {2, 0, 0};
        while (flow.socksStep < 3 && flow.received.size() >= answerSize[flow.socksStep]) {
            if (static_cast<uint8_t>(flow.received[1]) != accepted[flow.socksStep])
                return false;
            flow.received.erase(0, answerSize[flow.socksStep]);
            ++flow.socksStep;
            const std::string port{static_cast<char>(plan.port >> 8), static_cast<char>(plan.port & 0xff)};
            const std::string message =
                flow.socksStep == 1
                    ? std::string(1, '\x01') + static_cast<char>(plan.username.size()) + plan.username +
                          static_cast<char>(plan.password.size()) + plan.password
                    : std::string("\x05\x01\x00\x03", 4) + static_cast<char>(flow.name.size()) + flow.name + port;
            if (flow.socksStep < 3 && !sendAll(flow.tcp, message.data(), message.size()))
                return false;
        }
        return true;
    };
    const auto readable = [&](size_t slot) {
        Flow& flow = flows[slot];
        if (!flow.connected) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(flow.tcp, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == 0 && flow.socksStep == 0 && !sendAll(flow.tcp, "\x05\x01\x02", 3))
                error = errno;
            if (error != 0) {
                end(slot, false, error);
                return;
            }
            flow.connected = true;
            watch(flow.tcp, EPOLLIN, slot, EPOLL_CTL_MOD);
        }
        char bytes[64];
        while (true) {
            const ssize_t got = recv(flow.tcp, bytes, sizeof bytes, 0);
            if (got > 0) {
                flow.received.append(bytes, static_cast<size_t>(got));
                if (!socksGoesOn(flow)) {
                    end(slot, false, EPROTO);
                    return;
                }
                continue;
            }
            if (got < 0 && errno == EAGAIN)
                return;
            const bool greeted = got == 0 && flow.socksStep == 3 && flow.received == "ok\n";
            end(slot, greeted, got == 0 ? 0 : errno);
            return;
        }
    };

    for (size_t slot = 0; slot < plan.atOnce && started < plan.total; ++slot)
        start(slot);
    std::vector<epoll_event> ready(256);
    while (running > 0) {
        const int count = epoll_wait(events, ready.data(), static_cast<int>(ready.size()), 20);
        for (int i = 0; i < count; ++i) {
            const auto slot = static_cast<size_t>(ready[static_cast<size_t>(i)].data.u64);
            Flow& flow = flows[slot];
            if (flow.tcp >= 0)
                readable(slot);
            else if (flow.dns >= 0)
                answered(slot);
            if (flow.dns < 0 && flow.tcp < 0 && started < plan.total)
                start(slot);
        }
        const Clock::time_point now = Clock::now();
        for (size_t slot = 0; slot < flows.size(); ++slot) {
            Flow& flow = flows[slot];
            if ((flow.dns < 0 && flow.tcp < 0) || now < flow.deadline)
                continue;
            if (flow.tcp >= 0) {
                end(slot, false, ETIMEDOUT);
            } else {
                ++figures.unanswered;
                release(flow);
            }
            if (started < plan.total)
                start(slot);
        }
    }
    close(events);
    return figures;
}

} // namespace testing
