// pxcore_driver CONFIG: starts pxcore with a configuration file the way the tunnel plug-in does and
// then obeys its standard input, one word a line: "running" prints is_running, "stop" stop_proxy.
// It prints "started <code>" first. The capture tests run it inside their network namespaces.
#include "pxcore.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::cout << "started " << start_proxy(0, argv[1]) << std::endl;
    std::string word;
    while (std::getline(std::cin, word)) {
        if (word == "running")
            std::cout << "running " << is_running(0) << std::endl;
        else if (word == "stop")
            std::cout << "stopped " << stop_proxy(0) << std::endl;
    }
    stop_proxy(0);
    return 0;
}
