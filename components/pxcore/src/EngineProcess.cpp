/*
 * Runs the helper program as a child process and talks to it in text lines over a socket pair,
 * where answers are matched to requests only by their order. start() spawns the child and reads
 * its start code; later requests send a line and wait for one back. running() instead leaves its
 * "?" open between calls, so the other requests first take that answer through settleQuestion().
 * They share the line buffer and the open question without a lock, so calls must not overlap.
 * Closing the socket ends the child, and reap() collects it.
 */
#include "EngineProcess.h"

#include "FakeIpPool.h"
#include "ListedProcesses.h"
#include "Log.h"
#include "pxcore.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace pxcore
{

namespace
{

constexpr int answerLimitMs = 20000; // the engine checks the upstream (5 s at most) before it answers
constexpr int runningLimitMs = 2000; // "?" and "R" are answered at once by an engine that works

// The program beside this library, found through the library's own path.
std::string enginePath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&enginePath), &info) == 0 || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // A library at /opt/px/libpx.so gives /opt/px/pxcore-engine; a path without a slash gives
    // ./pxcore-engine.
    path = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    return path + "/" + EngineProcess::programName;
}

// Where each engine process keeps its place in the fake-address pool for the next one: memory that
// lives as long as the library.
int fakeIpPlace()
{
    static const int memory = [] {
        // The kernel shows a memfd as "/memfd:" plus its name, the form keepPlaceIn compares with
        // memoryName, so those seven characters are dropped here. ftruncate fills the memory with
        // zeros, which the engine's pool takes as no place kept yet.
        const int descriptor = memfd_create(std::string_view(FakeIpPool::memoryName).substr(7).data(), MFD_CLOEXEC);
        if (descriptor >= 0 && ftruncate(descriptor, sizeof(uint32_t)) != 0) {
            close(descriptor);
            return -1;
        }
        return descriptor;
    }();
    return memory;
}

} // namespace

bool sendLine(int descriptor, const std::string& line)
{
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
        // A stream socket may take only part of the line, hence the loop. MSG_NOSIGNAL turns a
        // write to an ended engine into a false result, where SIGPIPE would by default end the
        // whole program.
        const ssize_t written = send(descriptor, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        sent += static_cast<size_t>(written);
    }
    return true;
}

std::unique_ptr<EngineProcess> EngineProcess::start(const std::string& configPath, int32_t& code,
                                                    const std::set<std::string>* listedNames, int givenEvents)
{
    code = PXCORE_ERR_CAPTURE;
    const std::string program = enginePath();
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        logLine(LogLevel::error, "the capture helper " + program + " is missing");
        return nullptr;
    }
    int pair[2];
    // A child that inherited pair[0] would hold its own socket open and never see the library
    // close it, so both ends are close-on-exec.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        logLine(LogLevel::error, std::string("socketpair: ") + std::strerror(errno));
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3); // dup2 clears close-on-exec
    if (fakeIpPlace() >= 0)
        posix_spawn_file_actions_adddup2(&actions, fakeIpPlace(), EngineProcess::fakeIpPlaceDescriptor);
    if (listedNames && givenEvents >= 0)
        posix_spawn_file_actions_adddup2(&actions, givenEvents, EngineProcess::processEventsDescriptor);
    std::string name = programName;
    std::string listedFlag = "--listed";
    std::string path = configPath;
    char* wholeMachine[] = {name.data(), path.data(), nullptr};
    char* forListed[] = {name.data(), listedFlag.data(), path.data(), nullptr};
    // A set of names, even an empty one, selects the listed mode; the names themselves follow in
    // an "L" line once the engine has started.
    char** argv = listedNames ? forListed : wholeMachine;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy gone, the engine's exit closes the last one, and readLine and the watcher see
    // the end of the socket.
    close(pair[1]);
    if (spawned != 0) {
        close(pair[0]);
        logLine(LogLevel::error, "cannot start " + program + ": " + std::strerror(spawned));
        return nullptr;
    }
    // From here the object owns the socket and the child, so the failures below clean up with
    // stop().
    std::unique_ptr<EngineProcess> process(new EngineProcess(pair[0], pid, listedNames != nullptr));
    const std::string answer = process->readLine(answerLimitMs).value_or(std::string());
    code = answer.empty() ? PXCORE_ERR_CAPTURE : static_cast<int32_t>(std::strtol(answer.c_str(), nullptr, 10));
    if (answer.empty() || code != PXCORE_OK) {
        process->stop();
        return nullptr;
    }
    if (listedNames) {
        code = process->setListed(*listedNames);
        if (code != PXCORE_OK) {
            process->stop();
            return nullptr;
        }
    }
    return process;
}

int32_t EngineProcess::setListed(const std::set<std::string>& names)
{
    settleQuestion();
    if (control < 0 || !sendLine(control, "L " + joinProcessNames(names)))
        return PXCORE_ERR_CAPTURE;
    const std::string answer = readLine(answerLimitMs).value_or(std::string());
    return answer.empty() ? PXCORE_ERR_CAPTURE : static_cast<int32_t>(std::strtol(answer.c_str(), nullptr, 10));
}

int32_t EngineProcess::setListedUdp(bool on)
{
    settleQuestion();
    if (control < 0 || !sendLine(control, on ? "U 1" : "U 0"))
        return PXCORE_ERR_CAPTURE;
    const std::string answer = readLine(runningLimitMs).value_or(std::string());
    return answer.empty() ? PXCORE_ERR_CAPTURE : static_cast<int32_t>(std::strtol(answer.c_str(), nullptr, 10));
}

std::optional<std::set<std::string>> EngineProcess::listed()
{
    settleQuestion();
    if (control < 0 || !sendLine(control, "R"))
        return std::nullopt;
    // A list of names can exceed the default limit of 32 characters. The leading "=" tells a list
    // from "refused", and an engine without names from one that did not answer.
    const std::string answer = readLine(runningLimitMs, maxLine).value_or(std::string());
    if (answer.empty() || answer.front() != '=')
        return std::nullopt;
    return parseProcessNames(std::string_view(answer).substr(1));
}

std::optional<std::string> EngineProcess::readLine(int limitMs, size_t maxLength)
{
    // Fixed once, so that a line arriving in pieces cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (control >= 0 && !closed) {
        const size_t end = partial.find('\n');
        if (end != std::string::npos) {
            std::string line = partial.substr(0, end);
            partial.erase(0, end + 1);
            if (line.size() > maxLength)
                return std::nullopt;
            return line;
        }
        if (partial.size() > maxLength) {
            partial.clear();
            return std::nullopt;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{control, POLLIN, 0};
        // A deadline already past becomes 0, since a negative timeout would make poll wait without
        // end. With a limit of 0 this takes only what has arrived.
        if (poll(&waiting, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::read(control, chunk, sizeof chunk);
        if (got <= 0) {
            closed = true;
            return std::nullopt;
        }
        partial.append(chunk, static_cast<size_t>(got));
    }
    return std::nullopt;
}

// Without this, setListed() after running() would read the "1" meant for "?" as its own start
// code.
void EngineProcess::settleQuestion()
{
    if (!askedAt)
        return;
    askedAt.reset();
    if (const std::optional<std::string> answer = readLine(runningLimitMs))
        lastRunning = *answer == "1";
}

EngineProcess::~EngineProcess()
{
    stop();
}

bool EngineProcess::running()
{
    if (control < 0 || closed || hungUp)
        return false;
    if (askedAt) {
        if (const std::optional<std::string> answer = readLine(0)) {
            lastRunning = *answer == "1";
            askedAt.reset();
        } else if (closed || std::chrono::steady_clock::now() - *askedAt > std::chrono::milliseconds(runningLimitMs)) {
            // The question stays open, so no second "?" is sent and a later call still takes a
            // late answer.
            return false;
        }
    }
    if (!askedAt) {
        if (!sendLine(control, "?"))
            return false;
        askedAt = std::chrono::steady_clock::now();
    }
    return lastRunning;
}

// Does nothing when a watcher already runs or the engine was stopped. The callback must not call
// stop() or destroy this object, because stop() joins the thread the callback runs on.
void EngineProcess::watch(std::function<void()> ended)
{
    if (watcher.joinable() || control < 0 || pipe2(wake, O_CLOEXEC) != 0)
        return;
    watcher = std::thread([this, ended = std::move(ended)] {
        // Only the end of the socket is waited for (POLLRDHUP): the lines stay for readLine.
        pollfd waits[2] = {{control, POLLRDHUP, 0}, {wake[0], POLLIN, 0}};
        while (!stopping) {
            if (poll(waits, 2, -1) < 0 && errno != EINTR)
                return;
            if (waits[0].revents != 0)
                break;
        }
        if (stopping)
            return;
        // Set before the reaping, which can take seconds, so that running() says false at once.
        hungUp = true;
        logLine(LogLevel::warning, std::string(programName) + " ended by itself: the line is down");
        reap();
        // Only after the reaping, when the engine can no longer move processes itself.
        if (forListed)
            ListedProcesses::cleanStale(getpid());
        ended();
    });
}

// The watcher is joined first because it polls control and may be reaping pid itself. What is
// released is also reset, so a second call, such as the destructor's, finds nothing to do.
void EngineProcess::stop()
{
    if (watcher.joinable()) {
        // Set before the byte is written, so that the woken thread finds it true and leaves
        // without calling ended.
        stopping = true;
        const char byte = 0;
        while (write(wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
        watcher.join();
    }
    for (int& end : wake) {
        if (end >= 0)
            close(end);
        end = -1;
    }
    if (control >= 0) {
        close(control);
        control = -1;
    }
    reap();
}

// Looks 50 times, 100 ms apart, so about 5 s pass before the kill. The last waitpid collects the
// killed child too, and pid becomes -1 so that a later call cannot signal another process given
// the same number.
void EngineProcess::reap()
{
    if (pid <= 0)
        return;
    for (int waited = 0; waited < 50; ++waited) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace pxcore
