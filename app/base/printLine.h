#pragma once

#include <QString>

// Prints one line on standard output, as the program's own trace of its plug-in calls (separate from
// the log writer, which release builds silence).
void printLine(const QString& line);
