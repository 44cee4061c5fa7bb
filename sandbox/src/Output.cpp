/*
 * Writes each log line as UTF-8 under one mutex, so that lines from different threads do not mix.
 */
#include "Output.h"

#include <cstdio>
#include <mutex>

namespace sandbox
{

void say(const QString& line)
{
    static std::mutex lock;
    const QByteArray bytes = line.toUtf8();
    std::lock_guard guard(lock);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace sandbox
