#pragma once

#include "Engine.h"

#if defined(__linux__)
#include "ListedProcesses.h"
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pxcore
{

// The configuration file at path, its log level taken; nothing, with the reason logged, when it
// cannot be read or used.
std::optional<Config> readConfig(const std::string& path);

// Checks the configuration's upstream and its credentials, and starts an engine: with
// the capture when capture is set, else with the loopback inbound of PXCORE_LISTEN (127.0.0.1:17890
// by default), and when onlyCgroup is given, capturing only that cgroup's sockets. Returns the start
// code of pxcore.h; engine holds the started engine.
int32_t startEngine(const Config& config, bool capture, std::unique_ptr<Engine>& engine,
                    const std::optional<CaptureSpec::Cgroup>& onlyCgroup = std::nullopt);

#if defined(__linux__)
// The engine for listed programs of the program `owner`: a cgroup for their processes (after
// putting back what a killed engine left), the engine capturing that cgroup's sockets, then the
// names placed. givenEvents: a process connector socket handed in (ListedProcesses::create), or -1.
int32_t startListedEngine(const Config& config, const std::set<std::string>& names, pid_t owner,
                          std::unique_ptr<Engine>& engine, std::unique_ptr<ListedProcesses>& listed,
                          int givenEvents = -1);

// The process connector socket that a test hands in (PXCORE_PROC_EVENTS_FD names its descriptor): the
// capture tests run the engine inside network namespaces, where the kernel serves no process connector,
// and open one in the initial namespace for it. -1 when none is named.
int givenProcessEvents();
#endif

// Whether the loading process allows the capture: PXCORE_CAPTURE=off keeps to the loopback inbound.
bool captureAllowed();

// Whether the configuration asks for the capture (its "tun" line) and the loading process allows
// it: PXCORE_CAPTURE=off keeps to the loopback inbound, for tests and tools outside a network of
// their own.
bool captureWanted(const Config& config);

} // namespace pxcore
