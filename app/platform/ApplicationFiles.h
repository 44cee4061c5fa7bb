#pragma once

#include <QChar>
#include <QString>

// This platform's rules for the files the per-application list is built from.
namespace ApplicationFiles
{

// The separator of the paths dropped or picked: "\" on Windows, "/" on Linux.
QChar separator();
// A dropped or picked path with this platform's separators, as the rules below and the stored list
// expect it (the file dialog answers with "/" on every platform).
QString nativePath(const QString& path);
// A shortcut by its file name: a name containing ".lnk" on Windows, a ".desktop" file on Linux.
bool isShortcut(const QString& fileName);
// An executable: a name containing ".exe" on Windows; on Linux a regular file with an execute bit, or
// such a name.
bool isExecutable(const QString& path, const QString& fileName);

// The Windows rules, kept apart so that they can be checked on any platform: both look anywhere in the
// name, in the letter case written ("Tool.EXE" is neither).
inline bool windowsIsShortcut(const QString& fileName)
{
    return fileName.contains(QLatin1String(".lnk"));
}
inline bool windowsIsExecutable(const QString& fileName)
{
    return fileName.contains(QLatin1String(".exe"));
}
inline QString windowsNativePath(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

} // namespace ApplicationFiles
