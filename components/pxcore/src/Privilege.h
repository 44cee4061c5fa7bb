#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace pxcore
{

// Capabilities of the calling thread (Linux; elsewhere nobody has any). Capabilities are per
// thread: a thread started later begins with those of the thread that started it.
bool hasPermittedCapability(int capability);
// Empties every capability set of the calling thread (effective, permitted, inheritable, ambient),
// so that none can come back.
void dropCapabilities();

// The one thread of pxcore-engine that holds a capability: CAP_NET_ADMIN, effective, and nothing
// else. It runs the few jobs that need it (the capture's nftables table, the mark on the engine's
// own sockets) for the other threads, which hold none: the thread that makes this object drops them
// all before any other thread starts, so that the threads reading DNS questions, SOCKS replies or
// relayed bytes never had one. Without such an object (a program that holds the privilege itself,
// root in a namespace as the tests run) the jobs run on the thread that asks.
class PrivilegedThread
{
public:
    PrivilegedThread();
    ~PrivilegedThread();
    PrivilegedThread(const PrivilegedThread&) = delete;
    PrivilegedThread& operator=(const PrivilegedThread&) = delete;

    // Runs the job on the privileged thread, when there is one, and returns once it ran.
    static void run(const std::function<void()>& job);

private:
    void serve();
    void runHere(const std::function<void()>& job);

    std::mutex callers; // one job at a time
    std::mutex lock;
    std::condition_variable wake;
    const std::function<void()>* pending = nullptr;
    std::exception_ptr failure; // what the last job threw, for the thread that asked
    bool ready = false;
    bool stopping = false;
    std::thread thread;
};

} // namespace pxcore
