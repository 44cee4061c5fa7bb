#pragma once

#include <QString>

// The program's own version information.
class VersionInfo
{
public:
    virtual ~VersionInfo() = default;

    virtual QString version() const = 0;
};

// The version the build stamped into the program (one place: the project's CMake version).
class BuildVersionInfo : public VersionInfo
{
public:
    QString version() const override;
};
