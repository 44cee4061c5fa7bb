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

uint32_t FakeIpPool::addressFor(const std::string& name)
{
    if (const auto found = byName.find(name); found != byName.end())
        return found->second;
    const uint32_t address = network + next;
    next = next + 1 >= size - 1 ? 1 : next + 1;
    if (sharedNext)
        *sharedNext = next;
    if (const auto old = byAddress.find(address); old != byAddress.end()) {
        byName.erase(old->second);
        byAddress.erase(old);
    }
    byName.emplace(name, address);
    byAddress.emplace(address, name);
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
    if (fstat(descriptor, &memory) != 0 || !S_ISREG(memory.st_mode) ||
        memory.st_size < static_cast<off_t>(sizeof(uint32_t)))
        return false;
    void* page = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (page == MAP_FAILED)
        return false;
    sharedNext = static_cast<uint32_t*>(page);
    if (*sharedNext >= 1 && *sharedNext < size - 1)
        next = *sharedNext;
    return true;
#else
    return false;
#endif
}

std::optional<std::string> FakeIpPool::nameFor(uint32_t address) const
{
    const auto found = byAddress.find(address);
    if (found == byAddress.end())
        return std::nullopt;
    return found->second;
}

} // namespace pxcore
