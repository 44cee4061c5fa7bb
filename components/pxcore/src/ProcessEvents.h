#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace pxcore
{

// The kernel's process connector: an event for every exec and fork of the machine, sent while the
// exec or fork is under way, so that a program is heard of before it runs a line of its own (it may
// still run a little before the event is read). Listening needs CAP_NET_ADMIN (the privileged thread,
// when pxcore-engine has one) and works only in the initial network namespace, where the kernel serves
// the connector; elsewhere open() says why not, and the caller keeps to scanning /proc.
//
// An event only says which process to look at: everything about it is read and checked as a scan
// would, so a false or stale pid gets nothing that a scan would not give.
class ProcessEvents
{
public:
    ~ProcessEvents();
    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;

    // Listens on a connector socket of its own, or on a copy of `given` (a NETLINK_CONNECTOR socket
    // that was opened in the initial network namespace by a process holding CAP_NET_ADMIN, as a test
    // that runs the engine in a namespace of its own hands one in), and waits for the kernel to
    // confirm. Nothing, with why, when events are not available here.
    static std::unique_ptr<ProcessEvents> open(int given, std::string& why);

    int descriptor() const { return socket; }

    struct Event
    {
        enum class Kind
        {
            exec,
            fork
        } kind;
        pid_t process; // the process that ran exec, or the new process
        pid_t parent;  // fork only
    };
    // Hands over every event that has come, without waiting. False when the kernel dropped some for
    // lack of room (the caller scans then).
    bool read(const std::function<void(const Event&)>& handle);

private:
    explicit ProcessEvents(int socket) : socket(socket) {}
    int socket;
};

} // namespace pxcore
