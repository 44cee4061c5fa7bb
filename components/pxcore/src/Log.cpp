/*
 * Drops messages above a process-wide severity threshold and writes the rest to standard error.
 * The threshold is atomic, so it can change while other threads log, and a mutex keeps their
 * writes apart.
 */
#include "Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace pxcore
{

namespace
{
std::atomic<LogLevel> configured{LogLevel::error};
std::mutex writing;

const char* name(LogLevel level)
{
    switch (level) {
    case LogLevel::error:
        return "error";
    case LogLevel::warning:
        return "warning";
    case LogLevel::info:
        return "info";
    case LogLevel::debug:
        return "debug";
    case LogLevel::off:
        break;
    }
    return "";
}
} // namespace

void setLogLevel(LogLevel level)
{
    configured = level;
}

LogLevel parseLogLevel(std::string_view text)
{
    if (text == "off" || text == "silent" || text == "none")
        return LogLevel::off;
    if (text == "warning" || text == "warn")
        return LogLevel::warning;
    if (text == "info")
        return LogLevel::info;
    if (text == "debug" || text == "trace")
        return LogLevel::debug;
    // Unknown or empty text falls back to error, so a misspelt setting still lets errors through.
    return LogLevel::error;
}

void logLine(LogLevel level, std::string_view message)
{
    // Relies on the enumerator order: with info (3) configured, warning (2) passes and debug (4)
    // is dropped.
    if (level == LogLevel::off || static_cast<int>(level) > static_cast<int>(configured.load()))
        return;
    const std::string line = std::string("pxcore ") + name(level) + ": " + std::string(message) + "\n";
    std::lock_guard lock(writing);
    std::fputs(line.c_str(), stderr);
}

} // namespace pxcore
