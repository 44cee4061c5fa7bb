/*
 * Hands jobs that need CAP_NET_ADMIN to one thread that keeps it, while the thread that sets this
 * up gives up its own capabilities. A caller stores a pointer to its job, wakes the serving thread
 * and sleeps until that pointer is null again; an exception from the job travels back the same
 * way. One condition variable signals readiness, new work, completion and shutdown, so each wait
 * tests its own predicate.
 */
#include "Privilege.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace pxcore
{

namespace
{

std::atomic<PrivilegedThread*> current{nullptr};

#if defined(__linux__)
constexpr int capNetAdmin = 12;

// Version 3 splits each set into two 32-bit words: capability 12 is bit 12 of word 0, and
// capability 40 would be bit 8 of word 1.
struct Sets
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

// pid 0 in the header: the calling thread, and only it.
bool read(Sets& sets)
{
    return syscall(SYS_capget, &sets.header, sets.data) == 0;
}

bool write(Sets& sets)
{
    return syscall(SYS_capset, &sets.header, sets.data) == 0;
}

uint32_t bit(int capability)
{
    return 1u << (capability % 32);
}

// Keeps CAP_NET_ADMIN (when permitted) as the calling thread's only capability, effective.
void keepOnlyNetAdmin()
{
    Sets sets;
    if (!read(sets))
        return;
    const bool permitted = sets.data[capNetAdmin / 32].permitted & bit(capNetAdmin);
    Sets kept;
    if (permitted) {
        kept.data[capNetAdmin / 32].permitted = bit(capNetAdmin);
        kept.data[capNetAdmin / 32].effective = bit(capNetAdmin);
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    write(kept);
}
#endif

} // namespace

#if defined(__linux__)
bool hasPermittedCapability(int capability)
{
    Sets sets;
    return capability >= 0 && capability < 64 && read(sets) &&
           (sets.data[capability / 32].permitted & bit(capability)) != 0;
}

void dropCapabilities()
{
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    Sets none;
    write(none);
}
#else
bool hasPermittedCapability(int)
{
    return false;
}

void dropCapabilities() {}
#endif

PrivilegedThread::PrivilegedThread()
{
    // Must start before dropCapabilities below, because the new thread inherits its capabilities
    // from this one.
    thread = std::thread([this] { serve(); });
    {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return ready; });
    }
    dropCapabilities();
    current = this;
}

PrivilegedThread::~PrivilegedThread()
{
    current = nullptr;
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void PrivilegedThread::run(const std::function<void()>& job)
{
    PrivilegedThread* privileged = current;
    if (privileged)
        privileged->runHere(job);
    else
        job();
}

void PrivilegedThread::runHere(const std::function<void()>& job)
{
    // Held for the whole exchange, so pending and failure belong to a single caller at a time. A
    // job must not call run itself, as it would wait here for its own end.
    std::lock_guard one(callers);
    std::unique_lock guard(lock);
    pending = &job;
    wake.notify_all();
    wake.wait(guard, [this] { return pending == nullptr; });
    // The exchange empties failure, so the next job does not report this one's exception.
    if (failure)
        std::rethrow_exception(std::exchange(failure, nullptr));
}

void PrivilegedThread::serve()
{
#if defined(__linux__)
    keepOnlyNetAdmin();
#endif
    std::unique_lock guard(lock);
    ready = true;
    wake.notify_all();
    while (true) {
        // Pending work is taken before stopping is honoured: a job already posted still runs, and
        // the thread ends when nothing is pending.
        wake.wait(guard, [this] { return stopping || pending; });
        if (!pending)
            return;
        try {
            (*pending)();
        } catch (...) {
            failure = std::current_exception();
        }
        pending = nullptr;
        wake.notify_all();
    }
}

} // namespace pxcore
