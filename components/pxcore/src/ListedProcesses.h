#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
// A process counts when it runs as this process's user, in this process's network namespace, and
// its executable's file name (/proc/PID/exe) or its command name (comm, cut to 15 characters; the
// name a script runs under) is listed; so do its children, started before or after. The tree
// records where each process came from in its own folder names:
//
//   <cgroup2 root>/netvane-<uid>-<pid>-<start time>/app:<name>/from:<origin, '/' as %2F>
//
// so that a process goes back where it was when its name leaves the list or this object goes. A
// later start puts what an engine killed before it could clean up left behind into the cgroup of
// the program that starts it: the user owns our folders, so their names are trusted only by the
// object that made them.
// Processes started later are found within scanEvery.
//
// Moving processes between cgroups needs write access to the cgroup2 root: CAP_DAC_OVERRIDE,
// raised only around those writes (pxcore-engine holds it permitted, not effective).
class ListedProcesses
{
public:
    static constexpr std::chrono::milliseconds scanEvery{200};
    static constexpr const char* folderPrefix = "netvane-";

    // How nftables names the subtree: the path relative to /sys/fs/cgroup, and its level below the
    // cgroup2 root.
    struct Scope
    {
        std::string nftPath;
        int level = 0;
    };

    // Makes the subtree, empty, for the program `owner` (this process, or pxcore-engine's parent);
    // nothing and why when it cannot.
    static std::unique_ptr<ListedProcesses> create(pid_t owner, std::string& error);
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

private:
    ListedProcesses(std::string mount, std::string mountRoot, std::string folder, Scope scope,
                    std::string ownerCgroup);
    bool reconcile(std::string& error);
    void watch();

    const std::string mount;     // where the cgroup2 root is mounted
    const std::string mountRoot; // which cgroup that mount shows, as /proc/PID/cgroup writes it
    const std::string folder;    // our subtree's folder name under the root
    const Scope nft;
    const std::string netns;     // our network namespace, "net:[inode]"
    const std::string ownerCgroup; // where processes go whose origin is not known for sure

    mutable std::mutex lock;
    std::condition_variable wake;
    std::set<std::string> listed;
    std::set<std::string> madeLeaves; // "app:<name>/from:<origin>" folders this object made: their origins are true
    std::string lastProblem;
    int scansSincePrune = 0;
    bool stopping = false;
    std::thread watcher;
};

} // namespace pxcore
