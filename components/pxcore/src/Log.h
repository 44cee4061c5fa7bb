#pragma once

#include <string_view>

namespace pxcore
{

enum class LogLevel
{
    off,
    error,
    warning,
    info,
    debug,
};

// Log lines go to standard error, one per message, when their level is within the configured one.
void setLogLevel(LogLevel level);
LogLevel parseLogLevel(std::string_view text);
void logLine(LogLevel level, std::string_view message);

} // namespace pxcore
