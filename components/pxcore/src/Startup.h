#pragma once

#include "Engine.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pxcore
{

// Reads the configuration, checks the upstream and its credentials, and starts an engine: with
// the capture when capture is set, else with the loopback inbound of PXCORE_LISTEN (127.0.0.1:17890
// by default). Returns the start code of pxcore.h; engine holds the started engine.
int32_t startEngine(const std::string& configPath, bool capture, std::unique_ptr<Engine>& engine);

// Whether the configuration asks for the capture (its "tun" line) and the loading process allows
// it: PXCORE_CAPTURE=off keeps to the loopback inbound, for tests and tools outside a network of
// their own.
bool captureWanted(const Config& config);

} // namespace pxcore
