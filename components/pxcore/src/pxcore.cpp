/*
 * Keeps at most one engine for the process and lets C callers start it, stop it and ask about it,
 * either for the whole machine or for a list of program names. A start reads the configuration,
 * then chooses between an engine inside this process and, on Linux when this process lacks the
 * right to capture, a separate engine process. One mutex guards the engine and its mode. The
 * watchers of an ended engine have a mutex of their own, so reporting an end does not wait here
 * for a start or stop in progress.
 */
#include "pxcore.h"

#include "Capture.h"
#include "Config.h"
#include "Engine.h"
#include "Log.h"
#include "Startup.h"

#if defined(__linux__)
#include "EngineProcess.h"
#include "ListedProcesses.h"

#include <unistd.h>
#endif

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace
{

// Guards the engine pointers, listedMode and namesWithoutCapture. It is not recursive: the
// exported calls or their helpers take it once, and anyRunning and stopAll rely on the caller
// holding it.
std::mutex lifecycle;
#if defined(__linux__)
constexpr const char* captureHelp =
    "the capture needs pxcore-engine beside pxcore, owned by root, group netvane, mode 0750, with CAP_NET_ADMIN "
    "(scripts/run installs it so), run by a member of the group netvane (README: The line on Linux)";
#endif
std::unique_ptr<pxcore::Engine> engine;
#if defined(__linux__)
std::unique_ptr<pxcore::EngineProcess> engineProcess;
std::unique_ptr<pxcore::ListedProcesses> listedProcesses;
#endif
// Who hears of an engine that ended by itself (pxcore_on_ended); held while they are called.
std::mutex endedLock;
// A watcher is known by its function and context together, so one function may be registered with
// several contexts. The same pair added twice is called twice.
std::vector<std::pair<pxcore_ended_fn, void*>> endedWatchers;

#if defined(__linux__)
// Calls the watchers with endedLock held, so a callback must not add or remove watchers: it would
// wait for the lock its own thread holds.
void engineEnded(bool forListed)
{
    std::lock_guard lock(endedLock);
    for (const auto& [callback, context] : endedWatchers)
        callback(context, forListed ? 1 : 0);
}
#endif

// The engine runs for listed programs; without the capture their names are only kept.
bool listedMode = false;
std::set<std::string> namesWithoutCapture;

bool anyRunning()
{
#if defined(__linux__)
    if (engineProcess && engineProcess->running())
        return true;
#endif
    return engine && engine->running();
}

// Also clears what a failed or ended run left behind, so it must work with some or none of the
// pointers set. The engine stops first because its capture has to be gone before the listed
// processes are released.
void stopAll()
{
    if (engine)
        engine->stop();
    engine.reset();
#if defined(__linux__)
    // After the capture: the processes go back once nothing takes their sockets any more.
    listedProcesses.reset();
    engineProcess.reset();
#endif
    listedMode = false;
    namesWithoutCapture.clear();
}

// Without a wanted capture the engine runs in this process and needs no rights. With one, it still
// runs here if the process has the right itself; otherwise the engine process is started from the
// configuration path and reads nothing from the config parsed here.
int32_t start(const char* configPath)
{
    std::lock_guard lock(lifecycle);
    if (anyRunning())
        return PXCORE_ERR_ALREADY_RUNNING;
    // An engine whose upstream went away still holds its capture: it goes now.
    stopAll();

    const std::string path = configPath ? configPath : "";
    const auto config = pxcore::readConfig(path);
    if (!config)
        return PXCORE_ERR_CONFIG;
    if (!pxcore::captureWanted(*config))
        return pxcore::startEngine(*config, false, engine);
#if defined(__linux__)
    if (pxcore::hasNetAdmin())
        return pxcore::startEngine(*config, true, engine);
    // Begins as a failure and is what the caller gets back, with or without an engine process.
    int32_t code = PXCORE_ERR_CAPTURE;
    engineProcess = pxcore::EngineProcess::start(path, code);
    if (engineProcess)
        engineProcess->watch([] { engineEnded(false); });
    if (code == PXCORE_ERR_CAPTURE)
        pxcore::logLine(pxcore::LogLevel::error, captureHelp);
    return code;
#else
    // The capture needs the virtual adapter, which this platform's core does not have yet: a line that
    // asks for it does not start, rather than run as a loopback proxy that no program uses.
    pxcore::logLine(pxcore::LogLevel::error, "no capture on this platform yet: a configuration with a tun line "
                                             "cannot start");
    return PXCORE_ERR_CAPTURE;
#endif
}

#if defined(__linux__)
// Starts for the named programs in one of three ways: capture not allowed, so a plain engine runs
// and the names are only remembered; capture from this process; or capture from the engine
// process. An ended engine is cleared before the names are parsed, so it is gone even if they turn
// out invalid.
int32_t startListed(const char* configPath, const char* namesText)
{
    std::lock_guard lock(lifecycle);
    if (anyRunning())
        return PXCORE_ERR_ALREADY_RUNNING;
    stopAll();

    const auto names = pxcore::parseProcessNames(namesText ? namesText : "");
    if (!names)
        return PXCORE_ERR_NAMES;
    const std::string path = configPath ? configPath : "";
    const auto config = pxcore::readConfig(path);
    if (!config)
        return PXCORE_ERR_CONFIG;
    int32_t code = PXCORE_ERR_CAPTURE;
    if (!pxcore::captureAllowed()) {
        code = pxcore::startEngine(*config, false, engine);
        namesWithoutCapture = *names;
    } else if (pxcore::hasNetAdmin()) {
        code = pxcore::startListedEngine(*config, *names, getpid(), engine, listedProcesses,
                                         pxcore::givenProcessEvents());
    } else {
        engineProcess = pxcore::EngineProcess::start(path, code, &*names, pxcore::givenProcessEvents());
        if (engineProcess)
            engineProcess->watch([] { engineEnded(true); });
        if (code == PXCORE_ERR_CAPTURE)
            pxcore::logLine(pxcore::LogLevel::error, captureHelp);
    }
    // A failed start may have filled some of the globals, namesWithoutCapture among them, so
    // stopAll empties them again. The mode is set only on success, which keeps setListed and
    // listed from acting on a half-made run.
    listedMode = code == PXCORE_OK;
    if (!listedMode)
        stopAll();
    return code;
}

// Hands the new names to whichever holder the start chose. Names that do not parse are refused
// before anything is touched, so the previous list stays in force.
int32_t setListed(const char* namesText)
{
    std::lock_guard lock(lifecycle);
    if (!listedMode)
        return PXCORE_ERR_NOT_LISTED;
    const auto names = pxcore::parseProcessNames(namesText ? namesText : "");
    if (!names)
        return PXCORE_ERR_NAMES;
    if (engineProcess)
        return engineProcess->setListed(*names);
    if (!listedProcesses) {
        namesWithoutCapture = *names;
        return PXCORE_OK;
    }
    std::string error;
    if (listedProcesses->setNames(*names, error))
        return PXCORE_OK;
    pxcore::logLine(pxcore::LogLevel::error, error);
    return PXCORE_ERR_CAPTURE;
}

int32_t setListedUdp(bool on)
{
    std::lock_guard lock(lifecycle);
    if (!listedMode)
        return PXCORE_ERR_NOT_LISTED;
    if (engineProcess)
        return engineProcess->setListedUdp(on);
    if (!listedProcesses)
        return PXCORE_OK; // nothing is captured: there is nothing to switch
    return engine && engine->setListedUdp(on) ? PXCORE_OK : PXCORE_ERR_CAPTURE;
}

// Returns the full length of the joined names even when the buffer is too small, or -1 when no
// listed run is active. A caller can pass a null buffer to learn the length, then allocate one
// byte more for the terminator.
int32_t listed(char* buffer, int32_t size)
{
    std::lock_guard lock(lifecycle);
    // An engine whose upstream stopped answering refuses their traffic: nothing is routed then.
    if (!listedMode || !anyRunning())
        return -1;
    std::optional<std::set<std::string>> names = namesWithoutCapture;
    if (engineProcess)
        names = engineProcess->listed();
    else if (listedProcesses)
        names = listedProcesses->names();
    if (!names)
        return -1;
    const std::string text = pxcore::joinProcessNames(*names);
    if (buffer && size > 0) {
        // One byte is kept for the terminator: a text of 9 bytes with size 5 copies 4 bytes, ends
        // them with a zero and still returns 9. A result of size or more therefore means the text
        // was cut.
        const size_t copied = std::min(text.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, text.data(), copied);
        buffer[copied] = '\0';
    }
    return static_cast<int32_t>(text.size());
}
#endif

} // namespace

extern "C" {

int32_t start_proxy(int64_t, const char* configPath)
{
    // A standard exception must not unwind into a C caller, so it becomes an error code. The
    // lifecycle lock is already released by the time it is logged.
    try {
        return start(configPath);
    } catch (const std::exception& failure) {
        pxcore::logLine(pxcore::LogLevel::error, std::string("start failed: ") + failure.what());
        return PXCORE_ERR_CONFIG;
    }
}

// Stops a run of either kind, the listed one included. The answer is worked out before stopAll,
// which drops the pointers it depends on; an engine process counts as stopped even if it had
// already ended.
int32_t stop_proxy(int64_t)
{
    std::lock_guard lock(lifecycle);
    bool stopped = engine && engine->stop();
#if defined(__linux__)
    stopped = stopped || engineProcess;
#endif
    stopAll();
    return stopped ? 1 : 0;
}

int32_t is_running(int64_t)
{
    std::lock_guard lock(lifecycle);
    // The whole-machine line's question: an engine for listed programs answers through pxcore_listed.
    return !listedMode && anyRunning() ? 1 : 0;
}

int32_t pxcore_start_listed(const char* configPath, const char* names)
{
#if defined(__linux__)
    try {
        return startListed(configPath, names);
    } catch (const std::exception& failure) {
        pxcore::logLine(pxcore::LogLevel::error, std::string("start failed: ") + failure.what());
        return PXCORE_ERR_CONFIG;
    }
#else
    (void)configPath;
    (void)names;
    return PXCORE_ERR_CAPTURE;
#endif
}

int32_t pxcore_set_listed(const char* names)
{
#if defined(__linux__)
    return setListed(names);
#else
    (void)names;
    return PXCORE_ERR_NOT_LISTED;
#endif
}

int32_t pxcore_set_listed_udp(int32_t on)
{
#if defined(__linux__)
    return setListedUdp(on != 0);
#else
    (void)on;
    return PXCORE_ERR_NOT_LISTED;
#endif
}

int32_t pxcore_listed(char* buffer, int32_t size)
{
#if defined(__linux__)
    return listed(buffer, size);
#else
    (void)buffer;
    (void)size;
    return -1;
#endif
}

// Leaves a whole-machine run alone. It returns 1 for a listed run whose engine has already ended
// too, since the mode lasts until stopAll.
int32_t pxcore_stop_listed(void)
{
    std::lock_guard lock(lifecycle);
    if (!listedMode)
        return 0;
    stopAll();
    return 1;
}

void pxcore_on_ended(pxcore_ended_fn callback, void* context)
{
    std::lock_guard lock(endedLock);
    if (callback)
        endedWatchers.emplace_back(callback, context);
}

// Waits for a report in progress, so after it returns the pair is not called again and its context
// may be freed. Every equal registration is removed.
void pxcore_off_ended(pxcore_ended_fn callback, void* context)
{
    std::lock_guard lock(endedLock);
    std::erase(endedWatchers, std::pair(callback, context));
}

// Knows only the port of an engine inside this process; with a separate engine process the answer
// is 0.
int32_t pxcore_listen_port(void)
{
    std::lock_guard lock(lifecycle);
    return engine && engine->running() ? engine->port() : 0;
}
}
