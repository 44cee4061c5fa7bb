#include "ListedProcesses.h"

#include "Log.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace pxcore
{

namespace
{

constexpr size_t maxNames = 1024;
constexpr size_t commLength = 15;
constexpr int maxAncestry = 64;

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::optional<std::string> readLink(const std::string& path)
{
    char buffer[4096];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(length));
}

bool isDirectory(const std::string& path)
{
    struct stat status{};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The names in a folder (only its subfolders, when asked).
std::vector<std::string> entriesOf(const std::string& path, bool foldersOnly = false)
{
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (!folder)
        return names;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if ((!foldersOnly || entry->d_type == DT_DIR) && name != "." && name != "..")
            names.push_back(name);
    }
    closedir(folder);
    return names;
}

std::vector<std::string> subfolders(const std::string& path)
{
    return entriesOf(path, true);
}

std::optional<pid_t> parsePid(std::string_view text)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(text)));
}

// When the process started, in clock ticks since boot (field 22 of /proc/PID/stat).
std::optional<std::string> startTime(pid_t pid)
{
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22)
            return field;
    }
    return std::nullopt;
}

// '/' cannot be in a folder name: "%" and "/" are written as %25 and %2F.
std::string encodeOrigin(std::string_view origin)
{
    std::string text;
    for (const char c : origin) {
        if (c == '%')
            text += "%25";
        else if (c == '/')
            text += "%2F";
        else
            text += c;
    }
    return text;
}

std::optional<std::string> decodeOrigin(std::string_view text)
{
    std::string origin;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            origin += text[i];
            continue;
        }
        const std::string_view code = text.substr(i + 1, 2);
        if (code == "25")
            origin += '%';
        else if (code == "2F")
            origin += '/';
        else
            return std::nullopt;
        i += 2;
    }
    if (origin.empty() || origin.front() != '/' || origin.find("/../") != std::string::npos ||
        origin.find("/./") != std::string::npos || origin.ends_with("/..") || origin.ends_with("/."))
        return std::nullopt;
    return origin;
}

std::string joinCgroup(const std::string& parent, const std::string& child)
{
    return parent == "/" ? "/" + child : parent + "/" + child;
}

// A process held by a pidfd: the pid cannot name another process while the pidfd is open and the
// process has not ended, so what /proc/PID said is about this process while alive() holds.
class PidFd
{
public:
    explicit PidFd(pid_t pid) : descriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    ~PidFd()
    {
        if (descriptor >= 0)
            close(descriptor);
    }
    PidFd(PidFd&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    PidFd& operator=(PidFd&&) = delete;

    bool alive() const
    {
        pollfd ended{descriptor, POLLIN, 0};
        return descriptor >= 0 && poll(&ended, 1, 0) == 0;
    }

private:
    int descriptor;
};

// Writes a process into a cgroup, with this process's own rights: 0, or the error number. The
// process was checked through its pidfd; one that ended since is not written (its pid could be
// another's by now).
int movePid(const std::string& cgroupFolder, pid_t pid, const PidFd& process)
{
    const int file = open((cgroupFolder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return errno;
    const std::string text = std::to_string(pid);
    int error = ESRCH;
    if (process.alive())
        error = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
    close(file);
    return error;
}

int makeFolder(const std::string& path)
{
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
}

bool removeFolder(const std::string& path)
{
    return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

struct Mount
{
    std::string point;
    std::string root;
};

// The cgroup2 hierarchy's mount (/sys/fs/cgroup, or /sys/fs/cgroup/unified on hybrid machines).
std::optional<Mount> cgroup2Mount()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point)
            return Mount{point, root};
    }
    return std::nullopt;
}

} // namespace

// A process of the machine as one scan sees it.
struct ListedProcesses::Process
{
    pid_t parent = 0;
    std::string comm;
    std::optional<std::string> exeName;
    bool eligible = false;
    bool outside = false; // of the user, but outside the delegated subtree
    std::string cgroup;
    std::optional<PidFd> pidfd; // for eligible ones
};

namespace
{

using Process = ListedProcesses::Process;

// Where a process sits in our subtree: the name it is routed for, and its folder "app:<name>/from:<origin>".
struct Placement
{
    std::string name;
    std::string leaf;
};

} // namespace

bool validProcessName(std::string_view name)
{
    return !name.empty() && name.size() <= 240 && name.find_first_of(std::string_view("/\\,\n\0", 5)) == std::string_view::npos &&
           name != "." && name != "..";
}

std::optional<std::set<std::string>> parseProcessNames(std::string_view joined)
{
    std::set<std::string> names;
    while (!joined.empty()) {
        const size_t comma = joined.find(',');
        const std::string_view name = joined.substr(0, comma);
        if (!validProcessName(name) || names.size() >= maxNames)
            return std::nullopt;
        names.emplace(name);
        if (comma == std::string_view::npos)
            break;
        joined.remove_prefix(comma + 1);
        if (joined.empty())
            return std::nullopt;
    }
    return names;
}

std::string joinProcessNames(const std::set<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

namespace
{

// Turns cgroup paths (as /proc/PID/cgroup writes them) into folders and back, for one mount, and
// keeps to the subtree delegated to the user: nothing outside it is ever written.
struct Tree
{
    std::string mount;
    std::string mountRoot;
    std::string delegated;

    bool within(const std::string& cgroup) const
    {
        return delegated == "/" ? cgroup.starts_with("/") : cgroup == delegated || cgroup.starts_with(delegated + "/");
    }

    std::optional<std::string> folderOf(const std::string& cgroup) const
    {
        if (mountRoot == "/")
            return cgroup == "/" ? mount : mount + cgroup;
        if (cgroup == mountRoot)
            return mount;
        if (!cgroup.starts_with(mountRoot + "/"))
            return std::nullopt;
        return mount + cgroup.substr(mountRoot.size());
    }

    // Where a process goes back to: its origin when that is known for sure and still there, else the
    // cgroup of the program that asked for the routing (or its nearest ancestor that still exists),
    // within the delegated subtree. Folder names alone are not trusted: the user owns our folders
    // and could name any cgroup there.
    std::string
    homeOf(const std::optional<std::string>& trustedOrigin, const std::string& fallback, const std::string& ours) const
    {
        const auto inOurs = [&](const std::string& cgroup) { return cgroup == ours || cgroup.starts_with(ours + "/"); };
        if (trustedOrigin && !inOurs(*trustedOrigin) && within(*trustedOrigin)) {
            const auto folder = folderOf(*trustedOrigin);
            if (folder && isDirectory(*folder))
                return *folder;
        }
        std::string cgroup = inOurs(fallback) || !within(fallback) ? delegated : fallback;
        while (true) {
            const auto folder = folderOf(cgroup);
            if (folder && isDirectory(*folder))
                return *folder;
            if (cgroup == delegated)
                return folderOf(delegated).value_or(mount);
            const size_t slash = cgroup.rfind('/');
            cgroup = slash == 0 || slash == std::string::npos ? "/" : cgroup.substr(0, slash);
        }
    }
};

// Our placement of a process from its cgroup path, when it lies in the subtree `ours`.
std::optional<Placement> placementOf(const std::string& cgroup, const std::string& ours)
{
    if (!cgroup.starts_with(ours + "/"))
        return cgroup == ours ? std::optional<Placement>(Placement{}) : std::nullopt;
    std::istringstream parts(cgroup.substr(ours.size() + 1));
    std::string app;
    std::string from;
    std::getline(parts, app, '/');
    std::getline(parts, from, '/');
    Placement placement;
    if (app.starts_with("app:"))
        placement.name = app.substr(4);
    placement.leaf = app + "/" + from;
    return placement;
}

// The origin a leaf "app:<name>/from:<origin>" records.
std::optional<std::string> originOfLeaf(const std::string& leaf)
{
    const size_t from = leaf.find("/from:");
    if (from == std::string::npos)
        return std::nullopt;
    return decodeOrigin(std::string_view(leaf).substr(from + 6));
}

std::optional<std::string> cgroupOf(pid_t pid)
{
    const auto text = readFile("/proc/" + std::to_string(pid) + "/cgroup");
    if (!text)
        return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("0::"))
            return line.substr(3);
    }
    return std::nullopt;
}

// A process's parent and, when it is of `user` in `netns` inside the delegated subtree, what placing it
// needs, read while a pidfd holds the process (so that a reused pid is not taken for it). A process of
// the user that runs outside the subtree is marked: no move can reach it. Nothing when it is gone.
std::optional<Process> readProcess(pid_t pid, uid_t user, const std::string& netns, const Tree& tree)
{
    PidFd held(pid);
    const std::string base = "/proc/" + std::to_string(pid);
    const auto status = readFile(base + "/status");
    if (!status)
        return std::nullopt;
    Process process;
    bool sameUser = false;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("Name:\t")) {
            process.comm = line.substr(6);
        } else if (line.starts_with("PPid:\t")) {
            process.parent = static_cast<pid_t>(std::atol(line.c_str() + 6));
        } else if (line.starts_with("Uid:")) {
            std::istringstream ids(line.substr(4));
            uid_t id = 0;
            int count = 0;
            sameUser = true;
            while (ids >> id) {
                sameUser = sameUser && id == user;
                ++count;
            }
            sameUser = sameUser && count == 4;
        }
    }
    if (sameUser && pid != getpid() && readLink(base + "/ns/net") == netns) {
        if (auto cgroup = cgroupOf(pid)) {
            process.cgroup = std::move(*cgroup);
            process.outside = !tree.within(process.cgroup);
            if (auto exe = readLink(base + "/exe")) {
                constexpr std::string_view deleted = " (deleted)";
                if (exe->ends_with(deleted))
                    exe->resize(exe->size() - deleted.size());
                process.exeName = exe->substr(exe->rfind('/') + 1);
            }
            // Still the process the pidfd holds: what was read is about it.
            process.eligible = !process.outside && held.alive();
            if (process.eligible)
                process.pidfd.emplace(std::move(held));
        }
    }
    return process;
}

// Every process, as readProcess reads it.
std::map<pid_t, Process> scanProcesses(uid_t user, const std::string& netns, const Tree& tree)
{
    std::map<pid_t, Process> processes;
    DIR* proc = opendir("/proc");
    if (!proc)
        return processes;
    while (const dirent* entry = readdir(proc)) {
        const auto pid = parsePid(entry->d_name);
        if (!pid)
            continue;
        if (auto process = readProcess(*pid, user, netns, tree))
            processes.emplace(*pid, std::move(*process));
    }
    closedir(proc);
    return processes;
}

// The listed name a process runs as: its executable's file name, else its command name, which the
// kernel cuts to 15 characters (and which is the script's name for a script).
std::optional<std::string> listedNameOf(const Process& process, const std::set<std::string>& names)
{
    if (process.exeName && names.count(*process.exeName))
        return process.exeName;
    for (const std::string& name : names) {
        if (process.comm == name || (name.size() > commLength && process.comm == name.substr(0, commLength)))
            return name;
    }
    return std::nullopt;
}

// Every process under `treeFolder` back where it came from (for the leaves in `trusted`; the others
// to `fallback`), then the folders removed, deepest first.
void putBack(const Tree& tree, const std::string& treeFolder, const std::set<std::string>& trusted,
             const std::string& fallback)
{
    const std::string ours = joinCgroup(tree.delegated, treeFolder.substr(treeFolder.rfind('/') + 1));
    // A process may fork while its siblings move: a few rounds settle it.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::string> folders{""};
        for (size_t i = 0; i < folders.size(); ++i) {
            for (const std::string& child : subfolders(treeFolder + folders[i]))
                folders.push_back(folders[i] + "/" + child);
        }
        for (const std::string& relative : folders) {
            std::istringstream pids(readFile(treeFolder + relative + "/cgroup.procs").value_or(""));
            const auto placed = placementOf(ours + relative, ours);
            const bool known = placed && trusted.count(placed->leaf);
            const std::string home = tree.homeOf(known ? originOfLeaf(placed->leaf) : std::nullopt, fallback, ours);
            pid_t pid = 0;
            while (pids >> pid) {
                // Held, then checked to be in our folder still: a pid reused meanwhile is left alone.
                const PidFd held(pid);
                if (cgroupOf(pid) != ours + relative)
                    continue;
                if (const int failed = movePid(home, pid, held); failed && failed != ESRCH)
                    logLine(LogLevel::error,
                            "cannot put process " + std::to_string(pid) + " back: " + std::strerror(failed));
            }
        }
        bool removed = true;
        for (auto relative = folders.rbegin(); relative != folders.rend(); ++relative)
            removed = removeFolder(treeFolder + *relative) && removed;
        if (removed)
            return;
    }
    logLine(LogLevel::error, "cannot remove the cgroup " + treeFolder);
}

} // namespace

namespace
{

// Whether the user owns a cgroup folder and may move processes into it: how a subtree is delegated.
bool ownedBy(const std::string& folder, uid_t user)
{
    struct stat status
    {
    };
    struct stat procs
    {
    };
    return stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user &&
           stat((folder + "/cgroup.procs").c_str(), &procs) == 0 && procs.st_uid == user;
}

// The cgroup subtree delegated to the user, as /proc/PID/cgroup writes it: the highest cgroup above the
// owner's, the owner's included, that the user owns, with every cgroup between; else systemd's
// user@UID.service, where the desktop starts the user's programs. Root owns the whole tree.
std::optional<std::string> delegatedSubtree(const Tree& tree, const std::string& ownerCgroup, uid_t user)
{
    const auto owned = [&](const std::string& cgroup) {
        const auto folder = tree.folderOf(cgroup);
        return folder && ownedBy(*folder, user);
    };
    std::string cgroup = ownerCgroup;
    if (owned(cgroup)) {
        while (cgroup != "/" && cgroup != tree.mountRoot) {
            const size_t slash = cgroup.rfind('/');
            const std::string parent = slash == 0 || slash == std::string::npos ? "/" : cgroup.substr(0, slash);
            if (!owned(parent))
                break;
            cgroup = parent;
        }
        return cgroup;
    }
    const std::string id = std::to_string(user);
    const std::string manager = "/user.slice/user-" + id + ".slice/user@" + id + ".service";
    if (owned(manager))
        return manager;
    return std::nullopt;
}

int levelOf(const std::string& cgroup)
{
    int level = 0;
    for (const char c : cgroup)
        level += c == '/' && cgroup != "/" ? 1 : 0;
    return level;
}

} // namespace

ListedProcesses::ListedProcesses(std::string mount,
                                 std::string mountRoot,
                                 std::string delegated,
                                 std::string folder,
                                 Scope scope,
                                 std::string ownerCgroup)
    : mount(std::move(mount)), mountRoot(std::move(mountRoot)), delegated(std::move(delegated)),
      folder(std::move(folder)), nft(std::move(scope)), netns(readLink("/proc/self/ns/net").value_or("")),
      ownerCgroup(std::move(ownerCgroup)), stopWake(eventfd(0, EFD_CLOEXEC)), scanNow(eventfd(0, EFD_CLOEXEC))
{
}

std::unique_ptr<ListedProcesses> ListedProcesses::create(pid_t owner, std::string& error, int givenEvents)
{
    const auto found = cgroup2Mount();
    const auto ownerCgroup = cgroupOf(owner);
    if (!found || !ownerCgroup) {
        error = "no cgroup v2 hierarchy is mounted";
        return nullptr;
    }
    // nftables finds a cgroup by its path under /sys/fs/cgroup.
    constexpr std::string_view nftRoot = "/sys/fs/cgroup";
    std::string relative;
    if (found->point == nftRoot)
        relative = "";
    else if (found->point.starts_with(std::string(nftRoot) + "/"))
        relative = found->point.substr(nftRoot.size() + 1);
    else {
        error = "the cgroup v2 hierarchy is mounted at " + found->point + ", outside /sys/fs/cgroup";
        return nullptr;
    }
    Tree tree{found->point, found->root, {}};
    const auto delegated = delegatedSubtree(tree, *ownerCgroup, getuid());
    if (!delegated) {
        const std::string id = std::to_string(getuid());
        error = "listed programs need a cgroup subtree delegated to this user (uid " + id + "), as systemd's user@" +
                id + ".service gives one; this program runs in " + *ownerCgroup + ", which the user does not own";
        return nullptr;
    }
    tree.delegated = *delegated;
    const auto started = startTime(getpid());
    const std::string name = std::string(folderPrefix) + std::to_string(getuid()) + "-" + std::to_string(getpid()) +
                             "-" + started.value_or("0");
    const std::string ours = joinCgroup(*delegated, name);
    const auto oursFolder = tree.folderOf(ours);
    if (!oursFolder) {
        error = "the cgroup " + ours + " is outside the mounted cgroup v2 hierarchy";
        return nullptr;
    }
    if (const int failed = makeFolder(*oursFolder)) {
        error = "cannot make the cgroup " + *oursFolder + ": " + std::strerror(failed);
        return nullptr;
    }
    std::string nftPath = oursFolder->substr(found->point.size() + 1);
    if (!relative.empty())
        nftPath = relative + "/" + nftPath;
    std::unique_ptr<ListedProcesses> made(
        new ListedProcesses(found->point, found->root, *delegated, name, Scope{nftPath, levelOf(ours), std::nullopt},
                            *ownerCgroup));
    if (made->stopWake < 0 || made->scanNow < 0) {
        error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    std::string why;
    made->events = ProcessEvents::open(givenEvents, why);
    logLine(LogLevel::info, made->events ? "listed programs are found by the kernel's exec and fork events"
                                         : why + ": listed programs are found by scanning /proc five times a second");
    // Holding first packets helps only where events tell of a start at once.
    if (made->events) {
        made->held = FirstPackets::open(why);
        if (made->held)
            made->nft.queue = made->held->queue();
        else
            logLine(LogLevel::warning, why + ": a listed program's socket made before its move goes direct");
    }
    made->watcher = std::thread([raw = made.get()] { raw->watch(); });
    if (made->events)
        made->listener = std::thread([raw = made.get()] { raw->listen(); });
    if (made->held)
        made->holder = std::thread([raw = made.get()] { raw->hold(); });
    return made;
}

ListedProcesses::~ListedProcesses()
{
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    const uint64_t one = 1;
    if (stopWake >= 0 && write(stopWake, &one, sizeof one) < 0)
        logLine(LogLevel::warning, std::string("cannot wake the watcher: ") + std::strerror(errno));
    for (std::thread* thread : {&watcher, &listener, &holder})
        if (thread->joinable())
            thread->join();
    held.reset();
    for (const int descriptor : {stopWake, scanNow})
        if (descriptor >= 0)
            close(descriptor);
    const Tree tree{mount, mountRoot, delegated};
    putBack(tree, tree.folderOf(joinCgroup(delegated, folder)).value_or(""), madeLeaves, ownerCgroup);
    logLine(LogLevel::info, "listed processes put back");
}

bool ListedProcesses::setNames(std::set<std::string> names, std::string& error)
{
    std::lock_guard guard(lock);
    listed = std::move(names);
    return reconcile(scan(), error);
}

std::set<std::string> ListedProcesses::names() const
{
    std::lock_guard guard(lock);
    return listed;
}

std::map<pid_t, ListedProcesses::Process> ListedProcesses::scan() const
{
    return scanProcesses(getuid(), netns, Tree{mount, mountRoot, delegated});
}

// The scans. /proc is read without the lock, so that events are not kept waiting meanwhile; a scan
// that an event overtook only moves a process where it is already.
void ListedProcesses::watch()
{
    // With events, a scan only catches what they cannot tell (a process renamed, events the kernel
    // dropped); without, the scan is what finds new processes.
    const auto every = events ? scanWithEvents : scanEvery;
    pollfd waits[2] = {{stopWake, POLLIN, 0}, {scanNow, POLLIN, 0}};
    while (true) {
        if (poll(waits, 2, static_cast<int>(every.count())) < 0 && errno != EINTR)
            return;
        if (waits[0].revents != 0)
            return;
        uint64_t asked = 0;
        if (waits[1].revents != 0 && read(scanNow, &asked, sizeof asked) < 0)
            logLine(LogLevel::warning, std::string("cannot read the scan request: ") + std::strerror(errno));
        std::map<pid_t, Process> processes = scan();
        std::lock_guard guard(lock);
        if (stopping)
            return;
        std::string problem;
        if (!reconcile(std::move(processes), problem) && problem != lastProblem)
            logLine(LogLevel::error, problem);
        lastProblem = problem;
    }
}

// The kernel's events, each process placed as soon as it is heard of.
void ListedProcesses::listen()
{
    while (readableUnlessStopped(events->descriptor())) {
        std::lock_guard guard(lock);
        takeEvents();
    }
}

// Waits until descriptor can be read (true) or the stop comes (false).
bool ListedProcesses::readableUnlessStopped(int descriptor) const
{
    pollfd waits[2] = {{stopWake, POLLIN, 0}, {descriptor, POLLIN, 0}};
    while (poll(waits, 2, -1) >= 0 || errno == EINTR) {
        if (waits[0].revents != 0)
            return false;
        if (waits[1].revents != 0)
            return true;
    }
    return false;
}

// Every event that has come, each process placed; under the lock.
void ListedProcesses::takeEvents()
{
    std::string problem;
    bool placed = true;
    const bool complete = events->read([&](const ProcessEvents::Event& event) {
        if (event.kind == ProcessEvents::Event::Kind::fork && !inOurs(event.parent))
            return; // a child starts where its parent is: only one whose parent moved since needs us
        placed = placeOne(event.process, problem) && placed;
    });
    const uint64_t one = 1;
    if (!complete && write(scanNow, &one, sizeof one) < 0) // some were lost: a scan at once
        logLine(LogLevel::warning, std::string("cannot ask for a scan: ") + std::strerror(errno));
    if (!placed)
        logLine(LogLevel::error, problem);
}

// The held first packets, each let go on as soon as it is known whose it is.
void ListedProcesses::hold()
{
    while (readableUnlessStopped(held->descriptor())) {
        std::vector<FirstPackets::Release> releases;
        for (const FirstPackets::Packet& packet : held->take())
            releases.push_back({packet.id, markFor(packet)});
        held->release(releases);
    }
}

// A held packet's mark: the listed one when its socket is a process's that was moved into ours lately
// (made before the move), else none; nothing (dropped, to be sent again) when that cannot be told.
// The kernel sends a program's exec event before the program runs, so the events read here are every
// start that could have sent the packet.
std::optional<uint32_t> ListedProcesses::markFor(const FirstPackets::Packet& packet)
{
    std::vector<pid_t> recent;
    {
        std::lock_guard guard(lock);
        takeEvents();
        const auto since = std::chrono::steady_clock::now() - recentlyPlaced;
        std::erase_if(placedAt, [&](const auto& placed) { return placed.second < since; });
        for (const auto& placed : placedAt)
            recent.push_back(placed.first);
    }
    if (recent.empty() || packet.protocol == 0)
        return 0;
    const std::optional<uint64_t> socket = held->socketOf(packet);
    if (!socket)
        return 0; // closed meanwhile: nothing more of it will leave
    if (*socket == 0)
        return std::nullopt;
    const std::string wanted = "socket:[" + std::to_string(*socket) + "]";
    for (const pid_t pid : recent) {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        for (const std::string& entry : entriesOf(folder)) {
            if (readLink(folder + "/" + entry) == wanted)
                return listedMark;
        }
    }
    return 0;
}

bool ListedProcesses::inOurs(pid_t pid) const
{
    const std::string ours = joinCgroup(delegated, folder);
    const auto cgroup = cgroupOf(pid);
    return cgroup && (*cgroup == ours || cgroup->starts_with(ours + "/"));
}

// Where a process belongs: under its own listed name; else under the name it was placed for, while
// listed; else wherever its parent belongs. `find` gives a process by pid (nothing when there is none).
std::optional<std::string> ListedProcesses::belongs(pid_t pid,
                                                    const std::function<const Process*(pid_t)>& find,
                                                    std::map<pid_t, std::optional<std::string>>& known) const
{
    const std::string ours = joinCgroup(delegated, folder);
    std::vector<pid_t> chain;
    std::optional<std::string> answer;
    for (pid_t at = pid; chain.size() < maxAncestry;) {
        if (const auto seen = known.find(at); seen != known.end()) {
            answer = seen->second;
            break;
        }
        const Process* found = find(at);
        if (!found || !found->eligible)
            break;
        chain.push_back(at);
        if (auto name = listedNameOf(*found, listed)) {
            answer = std::move(name);
            known[at] = answer;
            chain.pop_back();
            break;
        }
        const auto placed = placementOf(found->cgroup, ours);
        if (placed && listed.count(placed->name)) {
            answer = placed->name;
            known[at] = answer;
            chain.pop_back();
            break;
        }
        at = found->parent;
    }
    for (const pid_t member : chain)
        known[member] = answer;
    return answer;
}

// Moves one process where it belongs: into our subtree under `wanted`, or, no longer wanted there,
// back where it came from. False, with why, when a move failed; movedOut tells of one moved back.
bool ListedProcesses::place(pid_t pid, const Process& process, const std::optional<std::string>& wanted,
                            bool& movedOut, std::string& error)
{
    const Tree tree{mount, mountRoot, delegated};
    const std::string ours = joinCgroup(delegated, folder);
    const std::string oursFolder = tree.folderOf(ours).value_or("");
    const std::optional<Placement> placed = placementOf(process.cgroup, ours);
    if (wanted) {
        if (placed && placed->name == *wanted)
            return true;
        std::string origin = process.cgroup;
        if (placed)
            origin = madeLeaves.count(placed->leaf) ? originOfLeaf(placed->leaf).value_or(ownerCgroup) : ownerCgroup;
        const std::string from = "from:" + encodeOrigin(origin);
        const std::string leaf = "app:" + *wanted + "/" + from;
        int failed = from.size() > 255 ? ENAMETOOLONG : makeFolder(oursFolder + "/app:" + *wanted);
        if (!failed)
            failed = makeFolder(oursFolder + "/" + leaf);
        if (!failed) {
            madeLeaves.insert(leaf);
            failed = movePid(oursFolder + "/" + leaf, pid, *process.pidfd);
        }
        if (!failed && held)
            placedAt[pid] = std::chrono::steady_clock::now();
        if (failed && failed != ESRCH) {
            error = "cannot move process " + std::to_string(pid) + " (" + process.comm +
                    ") into the cgroup of listed programs: " + std::strerror(failed);
            return false;
        }
    } else if (placed) {
        const auto origin = madeLeaves.count(placed->leaf) ? originOfLeaf(placed->leaf) : std::nullopt;
        const int failed = movePid(tree.homeOf(origin, ownerCgroup, ours), pid, *process.pidfd);
        movedOut = true;
        if (failed && failed != ESRCH) {
            error = "cannot put process " + std::to_string(pid) + " back: " + std::strerror(failed);
            return false;
        }
    }
    return true;
}

// One process that an event named, under the lock: read, and placed as a scan would place it.
bool ListedProcesses::placeOne(pid_t pid, std::string& error)
{
    const Tree tree{mount, mountRoot, delegated};
    std::map<pid_t, std::optional<Process>> read;
    const auto find = [&](pid_t at) -> const Process* {
        auto found = read.find(at);
        if (found == read.end())
            found = read.emplace(at, readProcess(at, getuid(), netns, tree)).first;
        return found->second ? &*found->second : nullptr;
    };
    const Process* process = find(pid);
    if (!process || !process->eligible)
        return true;
    std::map<pid_t, std::optional<std::string>> known;
    const std::optional<std::string> wanted = belongs(pid, find, known);
    bool movedOut = false;
    return place(pid, *process, wanted, movedOut, error);
}

// One scan: every process of ours placed by the names, under the lock.
bool ListedProcesses::reconcile(std::map<pid_t, Process> processes, std::string& error)
{
    const Tree tree{mount, mountRoot, delegated};
    const std::string ours = joinCgroup(delegated, folder);
    const std::string oursFolder = tree.folderOf(ours).value_or("");
    const auto find = [&](pid_t at) -> const Process* {
        const auto found = processes.find(at);
        return found == processes.end() ? nullptr : &found->second;
    };
    std::map<pid_t, std::optional<std::string>> known;

    bool moved = true;
    bool movedOut = false;
    std::set<pid_t> outside;
    for (const auto& [pid, process] : processes) {
        if (process.outside && listedNameOf(process, listed)) {
            outside.insert(pid);
            if (!reportedOutside.count(pid))
                logLine(LogLevel::error,
                        process.comm + " (process " + std::to_string(pid) + ") runs in " + process.cgroup +
                            ", outside the cgroup subtree delegated to this user (" + delegated +
                            "), and is not routed: start it from the desktop");
        }
        if (process.eligible)
            moved = place(pid, process, belongs(pid, find, known), movedOut, error) && moved;
    }
    // Folders whose processes all left or ended go; the busy ones stay (rmdir refuses them).
    if (movedOut || ++scansSincePrune >= 25) {
        scansSincePrune = 0;
        for (const std::string& app : subfolders(oursFolder)) {
            for (const std::string& from : subfolders(oursFolder + "/" + app)) {
                if (removeFolder(oursFolder + "/" + app + "/" + from))
                    madeLeaves.erase(app + "/" + from);
            }
            removeFolder(oursFolder + "/" + app);
        }
    }
    reportedOutside = std::move(outside);
    return moved;
}

void ListedProcesses::cleanStale(pid_t owner)
{
    const auto found = cgroup2Mount();
    const auto ownerCgroup = cgroupOf(owner);
    if (!found || !ownerCgroup)
        return;
    Tree tree{found->point, found->root, {}};
    const auto delegated = delegatedSubtree(tree, *ownerCgroup, getuid());
    const auto delegatedFolder = delegated ? tree.folderOf(*delegated) : std::nullopt;
    if (!delegatedFolder)
        return;
    tree.delegated = *delegated;
    const std::string mine = std::string(folderPrefix) + std::to_string(getuid()) + "-";
    for (const std::string& name : subfolders(*delegatedFolder)) {
        if (!name.starts_with(mine))
            continue;
        const std::string rest = name.substr(mine.size());
        const size_t dash = rest.find('-');
        const auto pid = parsePid(rest.substr(0, dash));
        if (!pid || dash == std::string::npos)
            continue;
        if (startTime(*pid) == rest.substr(dash + 1))
            continue; // its engine still runs
        logLine(LogLevel::info, "putting back the processes of " + name + ", left by an engine that ended");
        // What the dead engine knew is gone with it: its processes join the program that starts this one.
        putBack(tree, *delegatedFolder + "/" + name, {}, *ownerCgroup);
    }
}

} // namespace pxcore
