/*
 * Hands out an address for a name and finds the name again when a connection comes to that
 * address. byName and byAddress change together, under one lock. The idle list holds the addresses
 * without connections, least recently used first: opened() takes an address off it, the last
 * closed() puts it back at the end, and addressFor() reuses from its front once the range is used
 * up.
 */
#include "FakeIpPool.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string_view>

namespace pxcore
{

std::shared_ptr<FakeIpPool> FakeIpPool::processWide()
{
    static const auto pool = std::make_shared<FakeIpPool>();
    return pool;
}

std::optional<uint32_t> FakeIpPool::addressFor(const std::string& name, Clock::time_point now)
{
    std::lock_guard guard(lock);
    if (const auto found = byName.find(name); found != byName.end()) {
        touch(byAddress.at(found->second), now);
        return found->second;
    }
    uint32_t address = 0;
    // With a size of 16 the last new address would be network + 14; next then stays at 15 and only
    // reuse is left.
    if (next < size - 1) {
        address = network + next++;
        if (sharedNext)
            *sharedNext = next;
    } else {
        // The least recently used address without connections, once nobody used it for holdFor.
        if (idle.empty() || now - byAddress.at(idle.front()).used < holdFor)
            return std::nullopt;
        address = idle.front();
        idle.pop_front();
        // The name is read from the entry, so byName must be cleared before the entry goes.
        byName.erase(byAddress.at(address).name);
        byAddress.erase(address);
    }
    Entry& entry = byAddress[address];
    entry.name = name;
    entry.used = now;
    entry.idle = idle.insert(idle.end(), address);
    byName.emplace(name, address);
    return address;
}

bool FakeIpPool::keepPlaceIn([[maybe_unused]] int descriptor)
{
#if defined(__linux__)
    // Only the library's memory: never a file that the descriptor number happens to name.
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    if (readlink(link.c_str(), target, sizeof target - 1) < 0 || std::string_view(target).rfind(memoryName, 0) != 0)
        return false;
    struct stat memory{};
    // Touching a mapping of empty memory raises SIGBUS, so the size is checked before mmap.
    if (fstat(descriptor, &memory) != 0 || !S_ISREG(memory.st_mode) ||
        memory.st_size < static_cast<off_t>(sizeof(uint32_t)))
        return false;
    std::lock_guard guard(lock);
    void* page = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (page == MAP_FAILED)
        return false;
    sharedNext = static_cast<uint32_t*>(page);
    // New memory reads 0, which is out of range, so next then keeps its own start.
    if (*sharedNext >= 1 && *sharedNext <= size - 1)
        next = *sharedNext;
    return true;
#else
    return false;
#endif
}

std::optional<std::string> FakeIpPool::nameFor(uint32_t address) const
{
    std::lock_guard guard(lock);
    const auto found = byAddress.find(address);
    if (found == byAddress.end())
        return std::nullopt;
    return found->second.name;
}

std::optional<std::string> FakeIpPool::opened(uint32_t address)
{
    std::lock_guard guard(lock);
    const auto found = byAddress.find(address);
    if (found == byAddress.end())
        return std::nullopt;
    Entry& entry = found->second;
    // Only the first connection takes the address off the list. From then until closed() sets it
    // again, entry.idle is no valid iterator, which is why touch() checks the count.
    if (entry.connections++ == 0)
        idle.erase(entry.idle);
    return entry.name;
}

void FakeIpPool::closed(uint32_t address, Clock::time_point now)
{
    std::lock_guard guard(lock);
    const auto found = byAddress.find(address);
    if (found == byAddress.end() || found->second.connections == 0)
        return;
    Entry& entry = found->second;
    entry.used = now;
    if (--entry.connections == 0)
        entry.idle = idle.insert(idle.end(), address);
}

void FakeIpPool::touch(Entry& entry, Clock::time_point now)
{
    entry.used = now;
    // The caller holds the lock. splice moves the node itself, so entry.idle stays valid.
    if (entry.connections == 0)
        idle.splice(idle.end(), idle, entry.idle);
}

} // namespace pxcore
