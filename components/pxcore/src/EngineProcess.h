#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace pxcore
{

// The engine in a process of its own: "pxcore-engine" beside the library, which holds
// CAP_NET_ADMIN (on one thread of its own) while the program that loads the library holds none.
// The two talk over a socket pair, a line each way: the engine answers its start code, then "1" or "0" to each "?"; for
// listed programs its start code to "L <names>" once placed and to "U 1" or "U 0" (their UDP on or off), and "=<names>" to "R". When the socket closes, because the
// library stops it or the program ends in any way, the engine stops, its capture goes with it and the listed programs'
// processes go back. The library does not wait for its next question to learn that the engine ended:
// a thread of its own watches the socket (see watch).
class EngineProcess
{
public:
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Starts the engine for a configuration file, for the listed programs when names are given; the
    // start code in code, the process when it started.
    // givenEvents: a process connector socket for the engine (handed on as processEventsDescriptor), or -1.
    static std::unique_ptr<EngineProcess> start(const std::string& configPath, int32_t& code,
                                                const std::set<std::string>* listedNames = nullptr,
                                                int givenEvents = -1);
    // The listed programs' names replaced: the engine's start code for it.
    int32_t setListed(const std::set<std::string>& names);
    // The listed programs' UDP switched: the engine's code for it.
    int32_t setListedUdp(bool on);
    // The names the engine routes; nothing when it does not answer.
    std::optional<std::set<std::string>> listed();

    // The engine listens and its upstream answers. Never waits for the engine (the program asks from its
    // window's thread): it answers what the engine said to the question of the call before, and asks
    // again; a question left unanswered for 2 s, or a closed socket, means not running.
    bool running();
    // Ends the engine and waits for it (at most a few seconds, then it is killed).
    void stop();
    // From now on, calls ended on a thread of its own as soon as the engine ends without stop() (killed,
    // crashed): its socket closed. Before the call the engine is reaped and, for listed programs, the
    // processes it held go back, as a later start would put them; running() says false from then on.
    void watch(std::function<void()> ended);

    static constexpr const char* programName = "pxcore-engine";
    // The engine's place in the fake-address pool, kept for the next engine (see FakeIpPool).
    static constexpr int fakeIpPlaceDescriptor = 4;
    // A process connector socket handed in for the engine's ProcessEvents, when there is one.
    static constexpr int processEventsDescriptor = 5;
    static constexpr size_t maxLine = 512 * 1024;

private:
    EngineProcess(int control, int pid, bool forListed) : control(control), pid(pid), forListed(forListed) {}
    // One line from the engine within the limit (0: only what has come already); nothing when it closed,
    // said nothing in time or sent a longer line.
    std::optional<std::string> readLine(int limitMs, size_t maxLength = 32);
    // Takes the answer to a "?" still on its way, so that the next line read answers the next request.
    void settleQuestion();
    // Waits for the engine's end (a few seconds at most, then it is killed).
    void reap();

    int control;
    int pid;
    const bool forListed;
    // The watching thread, and the pipe that ends its wait when stop() comes first.
    std::thread watcher;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping = false;
    std::atomic<bool> hungUp = false;
    // What came of a line not yet ended.
    std::string partial;
    bool closed = false;
    // When the "?" not yet answered was asked.
    std::optional<std::chrono::steady_clock::time_point> askedAt;
    // The engine's last answer; its start code said it runs.
    bool lastRunning = true;
};

} // namespace pxcore
