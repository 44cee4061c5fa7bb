#pragma once

#include <QString>
#include <QStringList>

// Linux shortcuts: ".desktop" entries (freedesktop.org Desktop Entry files).
namespace px_process
{

// The absolute path of the program that a `.desktop` file's Exec= line names (looked up on PATH when
// it is a bare name; field codes such as %U play no part); empty when there is none.
QString desktopTarget(const QString& desktopFile);

// What a shortcut points at: a `.desktop` file's program, a symbolic link's final target, on Windows a
// ".lnk" shell link's target; otherwise empty.
QString realPath(const QString& linkFilePath);

// The Icon= value of the first application entry whose program is `executable`; empty when none.
QString iconNameFor(const QString& executable);

// The XDG data folders, the user's first.
QStringList dataFolders();

} // namespace px_process
