#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pxcore
{

// The engine in a process of its own: "pxcore-engine" beside the library, which holds
// CAP_NET_ADMIN (and nothing else) for the capture while the program that loads the library holds
// none. The two talk over a socket pair: the engine answers its start code, then "1" or "0" to each
// "?"; when the socket closes, because the library stops it or the program ends in any way, the
// engine stops and its capture goes with it.
class EngineProcess
{
public:
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Starts the engine for a configuration file; the start code in code, the process when it started.
    static std::unique_ptr<EngineProcess> start(const std::string& configPath, int32_t& code);

    // The engine listens and its upstream answers.
    bool running();
    // Ends the engine and waits for it (at most a few seconds, then it is killed).
    void stop();

    static constexpr const char* programName = "pxcore-engine";

private:
    EngineProcess(int control, int pid) : control(control), pid(pid) {}
    int control;
    int pid;
};

} // namespace pxcore
