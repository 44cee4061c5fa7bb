#pragma once

#include "base/Outcome.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Files that hold secrets or state the program cannot lose are written whole or not at all:
// a temporary file beside the target is written and flushed to disk, then renamed over the target.
// The file is readable by its owner only (0600) and a folder that has to be made is owner-only (0700).
namespace AtomicFile
{

Outcome<void> write(const QString& path, const QByteArray& bytes);

// Makes the folder (and its parents) with owner-only access when it is missing.
bool ensureFolder(const QString& folder);

// Tests only: runs between the flushed temporary file and the rename, to stand in for a crash there.
void setBeforeRenameHookForTests(std::function<void()> hook);

} // namespace AtomicFile
