#pragma once

#include <QImage>
#include <QString>

// Windows shortcuts and icons, through the shell.
namespace px_process
{

// The target of a ".lnk" shell link; empty when the file is not one or names no file.
QString shellLinkTarget(const QString& linkFilePath);

// The large icon the shell shows for a file (an executable's own first icon, else its type's); null when none.
QImage shellIcon(const QString& path);

} // namespace px_process
