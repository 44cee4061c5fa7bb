#pragma once

#include "FirstPackets.h"
#include "ProcessEvents.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

namespace pxcore
{

// A process name as the program sends it: a file name, without folder or list separators.
bool validProcessName(std::string_view name);
// "a,b,c" as names; nothing when one is not a valid name or there are too many. The empty text is
// no names.
std::optional<std::set<std::string>> parseProcessNames(std::string_view joined);
std::string joinProcessNames(const std::set<std::string>& names);

// The processes of the listed programs, gathered in a cgroup v2 subtree of ours so that the capture
// can take their sockets (nftables' `socket cgroupv2`) and leave every other program alone.
//
// A process counts when it runs as this process's user, in this process's network namespace, inside
// the cgroup subtree delegated to the user, and its executable's file name (/proc/PID/exe) or its
// command name (comm, cut to 15 characters; the name a script runs under) is listed; so do its
// children, started before or after. The tree lies inside the delegated subtree and records where
// each process came from in its own folder names:
//
//   <delegated cgroup>/netvane-<uid>-<pid>-<start time>/app:<name>/from:<origin, '/' as %2F>
//
// so that a process goes back where it was when its name leaves the list or this object goes. A
// later start puts what an engine killed before it could clean up left behind into the cgroup of
// the program that starts it: the user owns our folders, so their names are trusted only by the
// object that made them.
// Processes started later are found by the kernel's exec and fork events (ProcessEvents), as they start;
// where those are not available (another network namespace than the initial one), by a scan of /proc
// within scanEvery. A program is moved once its exec is heard of: one that opens a socket sooner (within
// a fraction of a millisecond) has that socket outside our cgroup. With events, the capture holds the
// first packet of every new flow of the user's other sockets (FirstPackets) until this object has
// placed every process that the kernel told of before it, and marks it as a listed program's when its
// socket is among those of a process placed in the last recentlyPlaced: a socket made before the move.
//
// Processes are moved with this process's own rights, never with a capability: the kernel lets a
// user move only processes between cgroups of a subtree the user owns (systemd delegates
// user@UID.service so; root owns the whole tree), so nothing outside it can be touched, whatever
// pid a scan read. A process is read and moved while a pidfd holds it.
class ListedProcesses
{
public:
    static constexpr std::chrono::milliseconds scanEvery{200};
    // With events, what a scan still catches: a process renamed, events the kernel dropped.
    static constexpr std::chrono::milliseconds scanWithEvents{1000};
    static constexpr const char* folderPrefix = "netvane-";
    // How long after its move a process's sockets are looked for among held packets' senders.
    static constexpr std::chrono::seconds recentlyPlaced{5};
    // What a held packet of a listed program carries on, and its flow then in connection tracking.
    static constexpr uint32_t listedMark = 0x4e560003;

    // How nftables names the subtree: the path relative to /sys/fs/cgroup, and its level below the
    // cgroup2 root.
    struct Scope
    {
        std::string nftPath;
        int level = 0;
        std::optional<uint16_t> queue; // where the capture sends the first packets to hold
    };

    // Makes the subtree, empty, for the program `owner` (this process, or the one that started
    // pxcore-engine), inside the subtree delegated to the user; nothing and why when it cannot.
    // givenEvents: a process connector socket to listen on (see ProcessEvents::open), or -1.
    static std::unique_ptr<ListedProcesses> create(pid_t owner, std::string& error, int givenEvents = -1);
    // Puts every process back and removes the subtree.
    ~ListedProcesses();
    ListedProcesses(const ListedProcesses&) = delete;
    ListedProcesses& operator=(const ListedProcesses&) = delete;

    const Scope& scope() const { return nft; }

    // Replaces the names and places the running processes by them before it returns: false, and
    // why, when a process could not be moved.
    bool setNames(std::set<std::string> names, std::string& error);
    std::set<std::string> names() const;

    // Puts the processes of subtrees of this user whose engine is gone into the cgroup of `owner`,
    // and removes the subtrees.
    static void cleanStale(pid_t owner);

    // Whether new processes are heard of by events (else only by scans).
    bool hearsEvents() const { return events != nullptr; }

    struct Process; // as read from /proc

private:
    ListedProcesses(std::string mount,
                    std::string mountRoot,
                    std::string delegated,
                    std::string folder,
                    Scope scope,
                    std::string ownerCgroup);
    std::map<pid_t, Process> scan() const;
    bool reconcile(std::map<pid_t, Process> processes, std::string& error);
    bool placeOne(pid_t pid, std::string& error);
    bool place(pid_t pid, const Process& process, const std::optional<std::string>& wanted, bool& movedOut,
               std::string& error);
    std::optional<std::string> belongs(pid_t pid,
                                       const std::function<const Process*(pid_t)>& find,
                                       std::map<pid_t, std::optional<std::string>>& known) const;
    bool inOurs(pid_t pid) const;
    void takeEvents();
    void watch();
    void listen();
    bool readableUnlessStopped(int descriptor) const;
    void hold();
    std::optional<uint32_t> markFor(const FirstPackets::Packet& packet);

    const std::string mount;     // where the cgroup2 root is mounted
    const std::string mountRoot; // which cgroup that mount shows, as /proc/PID/cgroup writes it
    const std::string delegated; // the cgroup delegated to the user, where our subtree lies
    const std::string folder;    // our subtree's folder name in it
    Scope nft;
    const std::string netns;     // our network namespace, "net:[inode]"
    const std::string ownerCgroup; // where processes go whose origin is not known for sure

    mutable std::mutex lock;
    std::unique_ptr<ProcessEvents> events;
    std::unique_ptr<FirstPackets> held;
    std::map<pid_t, std::chrono::steady_clock::time_point> placedAt; // moved into ours lately
    int stopWake = -1; // eventfds: the end of the threads' waits,
    int scanNow = -1;  // and a scan asked for at once
    std::set<std::string> listed;
    std::set<std::string> madeLeaves; // "app:<name>/from:<origin>" folders this object made: their origins are true
    std::string lastProblem;
    std::set<pid_t> reportedOutside; // listed processes outside the delegated subtree, said once
    int scansSincePrune = 0;
    bool stopping = false;
    std::thread watcher;  // scans
    std::thread listener; // events
    std::thread holder;   // held packets
};

} // namespace pxcore
