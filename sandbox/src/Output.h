#pragma once

#include <QString>

namespace sandbox
{

// One line on standard output, flushed at once: the sandbox's log, its addresses and the SMS codes
// that a person or a test reads. Safe from any thread.
void say(const QString& line);

} // namespace sandbox
