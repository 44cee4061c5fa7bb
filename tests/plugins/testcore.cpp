// A stand-in proxy core for the tunnel plug-in's tests: start_proxy answers the code the test chose
// and remembers the path it was given; testcore_end tells, from a thread of its own, that an engine
// ended by itself. Built once whole and once without is_running and the end callbacks.
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define TESTCORE_EXPORT extern "C" __declspec(dllexport)
#else
#define TESTCORE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace
{
int32_t startCode = 0;
std::string lastPath = "(never called)";
int running = 0;
using EndedFn = void (*)(void* context, int32_t listed);
std::vector<std::pair<EndedFn, void*>> watchers;
} // namespace

TESTCORE_EXPORT void testcore_set_start_code(int32_t code)
{
    startCode = code;
}

TESTCORE_EXPORT const char* testcore_last_path()
{
    return lastPath.c_str();
}

TESTCORE_EXPORT int32_t start_proxy(int64_t, const char* path)
{
    lastPath = path;
    running = startCode == 0;
    return startCode;
}

TESTCORE_EXPORT int32_t stop_proxy(int64_t)
{
    const int was = running;
    running = 0;
    return was;
}

#ifndef TESTCORE_WITHOUT_IS_RUNNING
TESTCORE_EXPORT int32_t is_running(int64_t)
{
    return running;
}

TESTCORE_EXPORT void pxcore_on_ended(EndedFn callback, void* context)
{
    watchers.emplace_back(callback, context);
}

TESTCORE_EXPORT void pxcore_off_ended(EndedFn callback, void* context)
{
    std::erase(watchers, std::pair(callback, context));
}

TESTCORE_EXPORT void testcore_end(int32_t listed)
{
    if (listed == 0)
        running = 0;
    std::thread([listed] {
        for (const auto& [callback, context] : watchers)
            callback(context, listed);
    }).join();
}
#endif
