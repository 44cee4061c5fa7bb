// pxcore-engine: the engine with its capture, in a process that holds CAP_NET_ADMIN as a file
// capability, so that the program loading pxcore never needs it. Only one thread of the engine keeps
// the capability (see PrivilegedThread); it serves only the process that started it, over the socket
// pair on descriptor 3, and only as the user that process runs as. Listed programs are moved with the
// user's own rights, inside the cgroup subtree delegated to the user: the kernel refuses every other
// move.
//
//   pxcore-engine CONFIG             the whole machine
//   pxcore-engine --listed CONFIG    listed programs only; their names come as "L <names>", their UDP
//                                    is switched by "U 1" and "U 0"
#include "Config.h"
#include "Engine.h"
#include "EngineProcess.h"
#include "FakeIpPool.h"
#include "ListedProcesses.h"
#include "Log.h"
#include "Privilege.h"
#include "Startup.h"
#include "pxcore.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int control = 3;

// The process at the other end of the socket pair, when it is this process's parent and runs as
// this user: the socket's credentials, not the parent's pid, name the caller (a pid can be reused).
std::optional<pid_t> caller()
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(control, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return std::nullopt;
    if (peer.uid != getuid() || peer.pid <= 0 || peer.pid != getppid())
        return std::nullopt;
    return peer.pid;
}

void answer(const std::string& line)
{
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t written = send(control, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (written <= 0)
            return;
        sent += static_cast<size_t>(written);
    }
}

// Requests one line at a time; false once the socket closed or a line is longer than any request.
class Requests
{
public:
    bool next(std::string& line)
    {
        while (true) {
            const size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return true;
            }
            if (buffer.size() > pxcore::EngineProcess::maxLine)
                return false;
            char chunk[4096];
            const ssize_t got = read(control, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            buffer.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    std::string buffer;
};

// The program's end (its death signal) or a plain SIGTERM ends the requests, so that the capture is
// removed and the listed processes go back before the engine exits.
void endRequests(int)
{
    shutdown(control, SHUT_RDWR);
}

} // namespace

int main(int argc, char** argv)
{
    // First of all: starting a file with capabilities cleared whatever death signal the parent set, and
    // a parent that ends before this line is caught by the check below.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    const auto owner = caller();
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    std::signal(SIGPIPE, SIG_IGN);
    const bool listedMode = argc == 3 && std::string_view(argv[1]) == "--listed";
    const char* config = listedMode ? argv[2] : argc == 2 ? argv[1] : nullptr;
    if (!config || config[0] != '/' || !owner) {
        pxcore::logLine(pxcore::LogLevel::error, "pxcore-engine is started by pxcore only");
        return 2;
    }
    constexpr int capNetAdmin = 12;
    if (!pxcore::hasPermittedCapability(capNetAdmin)) {
        pxcore::logLine(pxcore::LogLevel::error, "pxcore-engine lacks CAP_NET_ADMIN");
        answer(std::to_string(PXCORE_ERR_CAPTURE));
        return 1;
    }
    // Before any other thread starts: this one and every later one hold no capability at all.
    pxcore::PrivilegedThread privileged;
    struct sigaction ending
    {
    };
    ending.sa_handler = endRequests;
    sigaction(SIGTERM, &ending, nullptr);

    pxcore::FakeIpPool::processWide()->keepPlaceIn(pxcore::EngineProcess::fakeIpPlaceDescriptor);
    // Only what the library handed over is open at this point: the descriptor is its, if open at all.
    const int givenEvents = fcntl(pxcore::EngineProcess::processEventsDescriptor, F_GETFD) >= 0
                                ? pxcore::EngineProcess::processEventsDescriptor
                                : -1;
    std::unique_ptr<pxcore::Engine> engine;
    std::unique_ptr<pxcore::ListedProcesses> listed;
    const auto read = pxcore::readConfig(config);
    int32_t code = PXCORE_ERR_CONFIG;
    if (read && !listedMode)
        code = pxcore::startEngine(*read, true, engine);
    else if (read)
        code = pxcore::startListedEngine(*read, {}, *owner, engine, listed, givenEvents);
    if (givenEvents >= 0)
        close(givenEvents); // ProcessEvents keeps a copy of its own
    answer(std::to_string(code));
    if (code != PXCORE_OK)
        return 1;

    Requests requests;
    std::string line;
    while (requests.next(line)) {
        if (line == "?") {
            answer(engine->running() ? "1" : "0");
        } else if (listed && (line == "L" || line.starts_with("L "))) {
            const auto names = pxcore::parseProcessNames(line.size() > 2 ? std::string_view(line).substr(2) : "");
            std::string error;
            if (!names) {
                answer(std::to_string(PXCORE_ERR_NAMES));
            } else if (!listed->setNames(*names, error)) {
                pxcore::logLine(pxcore::LogLevel::error, error);
                answer(std::to_string(PXCORE_ERR_CAPTURE));
            } else {
                answer(std::to_string(PXCORE_OK));
            }
        } else if (listed && (line == "U 1" || line == "U 0")) {
            answer(std::to_string(engine->setListedUdp(line == "U 1") ? PXCORE_OK : PXCORE_ERR_CAPTURE));
        } else if (listed && line == "R") {
            answer("=" + pxcore::joinProcessNames(listed->names()));
        } else {
            answer("refused");
        }
    }
    engine->stop();
    listed.reset();
    return 0;
}
