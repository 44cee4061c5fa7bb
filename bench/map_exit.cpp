// map_exit: preloaded into a program (LD_PRELOAD), it ends the program the moment the program asks the X
// server to map a window, so that a count of its work under valgrind stops where its start-up stops.
// Used by `scripts/bench --count`.
#include <cstdint>
#include <dlfcn.h>
#include <unistd.h>

namespace
{
// xcb_void_cookie_t, spelled out so that no X development headers are needed.
struct VoidCookie
{
    unsigned int sequence;
};
} // namespace

extern "C" VoidCookie xcb_map_window(void* connection, std::uint32_t window)
{
    using Map = VoidCookie (*)(void*, std::uint32_t);
    static const auto map = reinterpret_cast<Map>(dlsym(RTLD_NEXT, "xcb_map_window"));
    map(connection, window);
    _exit(0);
}
