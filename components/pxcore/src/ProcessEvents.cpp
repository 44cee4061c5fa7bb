/*
 * Subscribes to the kernel's process connector over a netlink socket and turns its messages into
 * exec and fork events. Opening makes or duplicates a socket, joins the group and sends the listen
 * request on the privileged thread, then waits a bounded time for the kernel's confirmation. After
 * that the owner polls the descriptor and calls read, which drains the socket without blocking.
 * Both phases share one parser, which checks lengths and connector ids before a callback sees an
 * event, and both skip datagrams whose sender is not the kernel.
 */
#include "ProcessEvents.h"

#include "Netlink.h"
#include "Privilege.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <algorithm>
#include <cstring>
#include <vector>

namespace pxcore
{

namespace
{

constexpr auto confirmLimit = std::chrono::milliseconds(1000);
// Asks for 1 MiB so that a burst of forks fits between two reads; the kernel may grant less.
constexpr int receiveBuffer = 1 << 20;

// A connector message to the kernel's process connector: the netlink header, the connector header
// and a 32-bit operation.
std::vector<uint8_t> listenRequest(uint32_t acknowledgement)
{
    const uint32_t operation = PROC_CN_MCAST_LISTEN;
    // 16 bytes of netlink header, 20 of connector header and 4 of operation make 40.
    std::vector<uint8_t> bytes(NLMSG_LENGTH(sizeof(cn_msg) + sizeof operation));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(bytes.size());
    header.nlmsg_type = NLMSG_DONE;
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.ack = acknowledgement;
    message.len = sizeof operation;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &message, sizeof message);
    std::memcpy(bytes.data() + NLMSG_HDRLEN + sizeof message, &operation, sizeof operation);
    return bytes;
}

// Tells whether a descriptor handed in from outside is a netlink socket of the connector protocol.
// A closed descriptor or a plain file fails the first getsockopt and gives false.
bool isConnectorSocket(int descriptor)
{
    int domain = 0;
    int protocol = 0;
    socklen_t length = sizeof domain;
    if (getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_NETLINK)
        return false;
    // getsockopt overwrites length with the size it returned, so it is set again before the second
    // call.
    length = sizeof protocol;
    return getsockopt(descriptor, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == NETLINK_CONNECTOR;
}

// Each process-connector message of a datagram from the kernel.
template <typename Handle> void eachMessage(const uint8_t* data, size_t size, Handle handle)
{
    eachNetlinkMessage(data, size, [&](const nlmsghdr& header, const uint8_t* start) {
        // The connector marks its ordinary messages NLMSG_DONE; here the type does not mean the
        // end of a multipart reply.
        if (header.nlmsg_type != NLMSG_DONE || header.nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg)))
            return;
        const uint8_t* body = start + NLMSG_HDRLEN;
        cn_msg message;
        std::memcpy(&message, body, sizeof message);
        // What the netlink message holds after both headers. With nlmsg_len 76 that is 76 - 36 =
        // 40 bytes, so a message.len of 41 is rejected before anything is copied.
        const size_t room = header.nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg));
        if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC || message.len > room ||
            message.len < offsetof(proc_event, event_data))
            return;
        // Zeroed first and copied up to the smaller size, so an event shorter or longer than this
        // build's proc_event neither leaves garbage in fields nor overruns the struct.
        proc_event event{};
        std::memcpy(&event, body + sizeof message, std::min<size_t>(message.len, sizeof event));
        handle(message, event);
    });
}

} // namespace

ProcessEvents::~ProcessEvents()
{
    close(socket);
}

std::unique_ptr<ProcessEvents> ProcessEvents::open(int given, std::string& why)
{
    int made = -1;
    // Duplicated so that closing our descriptor leaves the caller's open. An unsuitable
    // descriptor, or a failed duplication, leaves made at -1 and a fresh socket is opened below.
    if (given >= 0 && isConnectorSocket(given))
        made = fcntl(given, F_DUPFD_CLOEXEC, 0);
    // Joining the group and the request to the kernel both check CAP_NET_ADMIN.
    PrivilegedThread::run([&] {
        if (made < 0)
            made = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        if (made < 0) {
            why = std::string("no process connector: ") + std::strerror(errno);
            return;
        }
        const int group = CN_IDX_PROC;
        if (setsockopt(made, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            why = std::string("cannot listen to the process connector: ") + std::strerror(errno);
            return;
        }
        // The result is ignored because listening works with a smaller buffer too; read then
        // reports dropped events sooner.
        setsockopt(made, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const auto request = listenRequest(static_cast<uint32_t>(getpid()));
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        // Refused outside the initial network namespace, where no kernel connector answers.
        if (sendto(made, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
            why = std::string("the process connector does not answer here: ") + std::strerror(errno);
    });
    // A non-empty why is the sign that the job failed after the socket existed, so callers must
    // pass it in empty.
    if (made >= 0 && !why.empty()) {
        close(made);
        return nullptr;
    }
    if (made < 0)
        return nullptr;
    // From here the object owns the socket, and the failure return at the end closes it through
    // the destructor.
    std::unique_ptr<ProcessEvents> events(new ProcessEvents(made));
    // The kernel confirms with an empty event whose acknowledgement is one more than ours (it numbers
    // its messages itself); it ignores a listener in another user or pid namespace without a word.
    const auto deadline = std::chrono::steady_clock::now() + confirmLimit;
    std::vector<uint8_t> buffer(8192);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{made, POLLIN, 0};
        // At least 1 ms: a remainder rounded down to 0 would make poll spin, and a negative one,
        // if the deadline has just passed, would make it wait forever.
        if (poll(&waiting, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0)
            break;
        sockaddr_nl from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(made, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0 || from.nl_pid != 0)
            continue;
        bool confirmed = false;
        eachMessage(buffer.data(), static_cast<size_t>(got), [&](const cn_msg& message, const proc_event& event) {
            // Accumulates over the datagram, so a later unrelated message does not undo a
            // confirmation. With pid 500 the expected acknowledgement is 501. Exec and fork events
            // met during this wait are not passed on.
            confirmed = confirmed || (event.what == proc_event::PROC_EVENT_NONE &&
                                      message.ack == static_cast<uint32_t>(getpid()) + 1 &&
                                      event.event_data.ack.err == 0);
        });
        if (confirmed)
            return events;
    }
    why = "the process connector did not confirm the listener";
    return nullptr;
}

bool ProcessEvents::read(const std::function<void(const Event&)>& handle)
{
    std::vector<uint8_t> buffer(8192);
    bool complete = true;
    while (true) {
        sockaddr_nl from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        // The kernel reports lost messages once through this error, and those still queued remain
        // readable, so draining goes on and only the return value records the gap.
        if (got < 0 && errno == ENOBUFS) {
            complete = false;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Normally EAGAIN, meaning the queue is empty. Other errors and an empty datagram end the
        // drain here too.
        if (got <= 0)
            return complete;
        if (from.nl_pid != 0)
            continue; // only the kernel speaks for the connector
        eachMessage(buffer.data(), static_cast<size_t>(got), [&](const cn_msg&, const proc_event& event) {
            if (event.what == proc_event::PROC_EVENT_EXEC) {
                // The thread group id is the process id as user space knows it, even when another
                // thread called exec. The parent stays 0.
                handle({Event::Kind::exec, static_cast<pid_t>(event.event_data.exec.process_tgid), 0});
            } else if (event.what == proc_event::PROC_EVENT_FORK &&
                       event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
                // A new process, not a thread.
                handle({Event::Kind::fork, static_cast<pid_t>(event.event_data.fork.child_tgid),
                        static_cast<pid_t>(event.event_data.fork.parent_tgid)});
            }
        });
    }
}

} // namespace pxcore
