#include "pxcore.h"

#include "Capture.h"
#include "Config.h"
#include "Engine.h"
#include "Log.h"
#include "Startup.h"

#if defined(__linux__)
#include "EngineProcess.h"
#endif

#include <memory>
#include <mutex>

namespace
{

std::mutex lifecycle;
std::unique_ptr<pxcore::Engine> engine;
#if defined(__linux__)
std::unique_ptr<pxcore::EngineProcess> engineProcess;
#endif

bool anyRunning()
{
#if defined(__linux__)
    if (engineProcess && engineProcess->running())
        return true;
#endif
    return engine && engine->running();
}

void stopAll()
{
    if (engine)
        engine->stop();
    engine.reset();
#if defined(__linux__)
    engineProcess.reset();
#endif
}

int32_t start(const char* configPath)
{
    std::lock_guard lock(lifecycle);
    if (anyRunning())
        return PXCORE_ERR_ALREADY_RUNNING;
    // An engine whose upstream went away still holds its capture: it goes now.
    stopAll();

    const std::string path = configPath ? configPath : "";
    const auto parsed = pxcore::loadConfig(path);
    if (!parsed.config) {
        pxcore::logLine(pxcore::LogLevel::error, "configuration: " + parsed.error);
        return PXCORE_ERR_CONFIG;
    }
    if (!pxcore::captureWanted(*parsed.config))
        return pxcore::startEngine(path, false, engine);
#if defined(__linux__)
    if (pxcore::hasNetAdmin())
        return pxcore::startEngine(path, true, engine);
    int32_t code = PXCORE_ERR_CAPTURE;
    engineProcess = pxcore::EngineProcess::start(path, code);
    if (code == PXCORE_ERR_CAPTURE)
        pxcore::logLine(pxcore::LogLevel::error,
                        "the capture needs pxcore-engine with CAP_NET_ADMIN beside pxcore (scripts/install-deps "
                        "gives it; or: sudo setcap cap_net_admin+ep pxcore-engine)");
    return code;
#else
    return PXCORE_ERR_CAPTURE;
#endif
}

} // namespace

extern "C" {

int32_t start_proxy(int64_t, const char* configPath)
{
    try {
        return start(configPath);
    } catch (const std::exception& failure) {
        pxcore::logLine(pxcore::LogLevel::error, std::string("start failed: ") + failure.what());
        return PXCORE_ERR_CONFIG;
    }
}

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
    return anyRunning() ? 1 : 0;
}

int32_t pxcore_listen_port(void)
{
    std::lock_guard lock(lifecycle);
    return engine && engine->running() ? engine->port() : 0;
}
}
