#pragma once

#include <QString>

#include <functional>

// Where the program's files in the application-support folder go (the tunnel configuration, the icon
// folder), asked at each use: the program's start sets it to the platform's AppSupportDirectory.
struct SupportFiles
{
    // The path of the file or folder of that name there; empty when the folder is not available.
    static inline std::function<QString(const QString& name)> path;
};
