#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// Where the build that made this program is, and its sources: found when the program runs, from its
// own place (the build folder is the nearest one above it that holds a CMakeCache.txt, whose
// CMAKE_HOME_DIRECTORY names the sources). No absolute path is compiled into a test, so a clone in
// another folder finds every test in the compiler cache.
namespace testing
{

class BuildPaths
{
public:
    static const BuildPaths& get()
    {
        static const BuildPaths paths;
        return paths;
    }

    QString build;
    QString source;

private:
    BuildPaths()
    {
        const QString program = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
        QDir folder = QFileInfo(program).dir();
        do {
            QFile cache(folder.filePath(QStringLiteral("CMakeCache.txt")));
            if (!cache.open(QIODevice::ReadOnly))
                continue;
            build = folder.absolutePath();
            while (!cache.atEnd()) {
                const QByteArray line = cache.readLine().trimmed();
                if (line.startsWith("CMAKE_HOME_DIRECTORY:"))
                    source = QString::fromLocal8Bit(line.mid(line.indexOf('=') + 1));
            }
            break;
        } while (folder.cdUp());
        if (build.isEmpty() || source.isEmpty())
            qFatal("%s is not in a build folder with a CMakeCache.txt", qPrintable(program));
    }
};

inline QString buildPath(const QString& relative) { return BuildPaths::get().build + '/' + relative; }
inline QString sourcePath(const QString& relative) { return BuildPaths::get().source + '/' + relative; }
inline QString binDir() { return buildPath(QStringLiteral("bin")); }
inline QString pluginDir() { return buildPath(QStringLiteral("bin/plugins")); }
inline QString sandboxProgram() { return buildPath(QStringLiteral("bin/netvane-sandbox")); }

} // namespace testing
