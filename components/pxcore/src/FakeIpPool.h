#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pxcore
{

// Hands out addresses of 198.18.0.0/15 for names, so that a connection to such an address can be
// relayed by the name it stands for. An address never changes its name while a program may still
// hold it: not while a connection to it is open, nor within holdFor of its last use (an answer that
// gave it, or a connection to it). When every address is held, a new name gets none.
class FakeIpPool
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t network = 0xc6120000; // 198.18.0.0
    static constexpr uint32_t prefix = 15;
    static constexpr uint32_t size = 1u << (32 - prefix);
    static constexpr auto holdFor = std::chrono::minutes(10);

    static bool contains(uint32_t address) { return (address >> (32 - prefix)) == (network >> (32 - prefix)); }

    // The pool of this process: it outlives every engine, so that an address that a program cached
    // keeps its name across stops and starts. Every thread of the engine uses it.
    static std::shared_ptr<FakeIpPool> processWide();

    // Resumes where the pool of an earlier process stopped and keeps its place there from now on:
    // descriptor is shared memory that the library holds for as long as it is loaded, so that the
    // engine of the next start, in a process of its own, hands out no address that an engine before
    // it gave to another name (the addresses it does not know it refuses). False when the descriptor
    // is no such memory.
    bool keepPlaceIn(int descriptor);
    static constexpr const char* memoryName = "/memfd:pxcore-fake-ips"; // as /proc names it

    // The address of a name (lower case), the same one each time while it is held; nothing when
    // every address is held by another name (or was given by an earlier process).
    std::optional<uint32_t> addressFor(const std::string& name, Clock::time_point now = Clock::now());
    // The name behind an address, without using it.
    std::optional<std::string> nameFor(uint32_t address) const;

    // A connection to the address opened: its name, which it keeps until the matching closed().
    std::optional<std::string> opened(uint32_t address);
    void closed(uint32_t address, Clock::time_point now = Clock::now());

private:
    struct Entry
    {
        std::string name;
        Clock::time_point used;
        size_t connections = 0;
        std::list<uint32_t>::iterator idle; // its place in `idle` while it has no connection
    };

    void touch(Entry& entry, Clock::time_point now);

    mutable std::mutex lock; // over everything below
    std::unordered_map<std::string, uint32_t> byName;
    std::unordered_map<uint32_t, Entry> byAddress;
    std::list<uint32_t> idle; // addresses without connections, least recently used first
    uint32_t next = 1;        // offset in the network of the first address never given; 0 and the last one are left out
    uint32_t* sharedNext = nullptr;
};

} // namespace pxcore
