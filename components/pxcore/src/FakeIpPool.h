#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace pxcore
{

// Hands out addresses of 198.18.0.0/15 for names, so that a connection to such an address can be
// relayed by the name it stands for. When the pool is used up, the oldest addresses are given anew.
class FakeIpPool
{
public:
    static constexpr uint32_t network = 0xc6120000; // 198.18.0.0
    static constexpr uint32_t prefix = 15;
    static constexpr uint32_t size = 1u << (32 - prefix);

    static bool contains(uint32_t address) { return (address >> (32 - prefix)) == (network >> (32 - prefix)); }

    // The pool of this process: it outlives every engine, so that an address that a program cached
    // keeps its name across stops and starts. Used by one engine thread at a time.
    static std::shared_ptr<FakeIpPool> processWide();

    // Resumes where the pool of an earlier process stopped and keeps its place there from now on:
    // descriptor is shared memory that the library holds for as long as it is loaded, so that the
    // engine of the next start, in a process of its own, hands out no address that an engine before
    // it gave to another name (the addresses it does not know it refuses). False when the descriptor
    // is no such memory.
    bool keepPlaceIn(int descriptor);
    static constexpr const char* memoryName = "/memfd:pxcore-fake-ips"; // as /proc names it

    // The address of a name (lower case), the same one each time while it is in the pool.
    uint32_t addressFor(const std::string& name);
    std::optional<std::string> nameFor(uint32_t address) const;

private:
    std::unordered_map<std::string, uint32_t> byName;
    std::unordered_map<uint32_t, std::string> byAddress;
    uint32_t next = 1; // offset in the network; 0 and the last one are left out
    uint32_t* sharedNext = nullptr;
};

} // namespace pxcore
