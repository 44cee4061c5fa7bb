// pxcore_driver CONFIG: starts pxcore with a configuration file the way the tunnel plug-in does and
// then obeys its standard input, one word a line: "running" prints is_running, "stop" stop_proxy,
// "start" start_proxy again with the same file (prints "started <code>").
// pxcore_driver --listed CONFIG NAMES: starts it for listed programs only, as the process-proxy
// component does; "set NAMES" replaces the names (prints "set <code>"), "listed" prints them, "udp 1" and
// "udp 0" switch their UDP (prints "udp <code>").
// It prints "started <code>" first, and "ended" on its own when the library says the engine ended
// without a stop. The capture tests run it inside their network namespaces.
#include "pxcore.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    const bool listed = argc == 4 && std::string_view(argv[1]) == "--listed";
    if (argc != 2 && !listed)
        return 2;
    // One write, so that the line never splits another.
    pxcore_on_ended([](void*, int32_t) { (void)!write(STDOUT_FILENO, "ended\n", 6); }, nullptr);
    const int32_t code = listed ? pxcore_start_listed(argv[2], argv[3]) : start_proxy(0, argv[1]);
    std::cout << "started " << code << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "running") {
            std::cout << "running " << is_running(0) << std::endl;
        } else if (line == "start" && !listed) {
            std::cout << "started " << start_proxy(0, argv[1]) << std::endl;
        } else if (line == "stop") {
            std::cout << "stopped " << stop_proxy(0) << std::endl;
        } else if (line == "udp 1" || line == "udp 0") {
            std::cout << "udp " << pxcore_set_listed_udp(line == "udp 1") << std::endl;
        } else if (line.rfind("set", 0) == 0) {
            std::cout << "set " << pxcore_set_listed(line.size() > 4 ? line.c_str() + 4 : "") << std::endl;
        } else if (line == "listed") {
            char names[4096] = {};
            const int32_t length = pxcore_listed(names, sizeof names);
            std::cout << "listed " << (length < 0 ? std::string("-") : std::string(names)) << std::endl;
        }
    }
    stop_proxy(0);
    return 0;
}
