#include "FakeIpPool.h"

namespace pxcore
{

std::optional<uint32_t> FakeIpPool::addressFor(const std::string& name, Clock::time_point now)
{
    if (const auto found = byName.find(name); found != byName.end()) {
        touch(byAddress.at(found->second), now);
        return found->second;
    }
    uint32_t address = 0;
    if (next < size - 1) {
        address = network + next++;
    } else {
        // The least recently used address without connections, once nobody used it for holdFor.
        if (idle.empty() || now - byAddress.at(idle.front()).used < holdFor)
            return std::nullopt;
        address = idle.front();
        idle.pop_front();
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

std::optional<std::string> FakeIpPool::nameFor(uint32_t address) const
{
    const auto found = byAddress.find(address);
    if (found == byAddress.end())
        return std::nullopt;
    return found->second.name;
}

std::optional<std::string> FakeIpPool::opened(uint32_t address)
{
    const auto found = byAddress.find(address);
    if (found == byAddress.end())
        return std::nullopt;
    Entry& entry = found->second;
    if (entry.connections++ == 0)
        idle.erase(entry.idle);
    return entry.name;
}

void FakeIpPool::closed(uint32_t address, Clock::time_point now)
{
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
    if (entry.connections == 0)
        idle.splice(idle.end(), idle, entry.idle);
}

} // namespace pxcore
