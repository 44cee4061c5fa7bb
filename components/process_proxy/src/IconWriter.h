#pragma once

#include <QString>

namespace px_process
{

enum IconResult
{
    iconWritten = 0,
    sourceUnreadable = 1,
    targetUnwritable = 2,
};

// Writes a 64 x 64 PNG for the executable: the icon of its application entry from the icon theme
// folders (PNG, SVG or XPM), else a monogram of its file name in the accent colour.
IconResult saveIcon(const QString& executable, const QString& pngPath);

} // namespace px_process
