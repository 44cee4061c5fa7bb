#include "FakeIpPool.h"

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
    if (const auto old = byAddress.find(address); old != byAddress.end()) {
        byName.erase(old->second);
        byAddress.erase(old);
    }
    byName.emplace(name, address);
    byAddress.emplace(address, name);
    return address;
}

std::optional<std::string> FakeIpPool::nameFor(uint32_t address) const
{
    const auto found = byAddress.find(address);
    if (found == byAddress.end())
        return std::nullopt;
    return found->second;
}

} // namespace pxcore
