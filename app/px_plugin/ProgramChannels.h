#pragma once

#include "netvane_host/plugin_api.h"

#include <functional>

// What the program's channel clients talk through, asked when a client is made: the program's start sets it.
struct ProgramChannels
{
    // The program's registrar of the plug-in host.
    static inline std::function<NvRegistrar*()> registrar;
};
