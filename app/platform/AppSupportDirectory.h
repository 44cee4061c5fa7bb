#pragma once

#include <QString>

// The per-user folder where the program keeps its files (store, tunnel configuration, icons).
class AppSupportDirectory
{
public:
    virtual ~AppSupportDirectory() = default;

    // The folder's absolute path, made (owner-only) when missing; empty when it cannot be determined or made.
    virtual QString path() const = 0;
    // The separator of stored paths on this platform.
    virtual QString separator() const = 0;

    // The folder, one separator, then the name; empty when the folder is not available.
    QString filePath(const QString& name) const
    {
        const QString folder = path();
        return folder.isEmpty() ? QString() : folder + separator() + name;
    }
};
