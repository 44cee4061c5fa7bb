// A stand-in proxy core for the tunnel plug-in's tests: start_proxy answers the code the test chose
// and remembers the path it was given. Built once whole and once without is_running.
#include <cstdint>
#include <string>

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
#endif
