#include "base/AtomicFile.h"
#include "platform/AppSupportDirectory.h"
#include "platform/ApplicationFiles.h"
#include "platform/PlatformServices.h"
#include "platform/UrlLauncher.h"
#include "platform/VersionInfo.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace
{

class LinuxAppSupportDirectory : public AppSupportDirectory
{
public:
    QString path() const override
    {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (folder.isEmpty() || !AtomicFile::ensureFolder(folder))
            return {};
        return folder;
    }

    QString separator() const override { return QStringLiteral("/"); }
};

class LinuxUrlLauncher : public UrlLauncher
{
public:
    // xdg-open hands the address to the desktop's default browser and returns at once; the address is
    // one argument, never seen by a shell.
    bool launch(const QUrl& url) override
    {
        return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
    }
};

} // namespace

PlatformServices platformServices()
{
    return {
        [] { return std::make_unique<BuildVersionInfo>(); },
        [] { return std::make_unique<LinuxAppSupportDirectory>(); },
        [] { return std::make_unique<LinuxUrlLauncher>(); },
    };
}

// On X11 the window's small repaints (the carousel's frames, the connected time) go to the X server over
// the socket rather than through shared memory: the shared-memory path makes Qt wait for the server
// before each such paint, a round trip and two thread wake-ups per frame. A choice in the environment
// is left as it is.
WindowSystemTuning::WindowSystemTuning() : madeHere(!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
{
    if (madeHere)
        qputenv("QT_XCB_NO_MITSHM", "1");
}

void WindowSystemTuning::connected()
{
    if (madeHere)
        qunsetenv("QT_XCB_NO_MITSHM");
    madeHere = false;
}

QChar ApplicationFiles::separator()
{
    return QLatin1Char('/');
}

QString ApplicationFiles::nativePath(const QString& path)
{
    return path;
}

bool ApplicationFiles::isShortcut(const QString& fileName)
{
    return fileName.endsWith(QLatin1String(".desktop"));
}

bool ApplicationFiles::isExecutable(const QString& path, const QString& fileName)
{
    const QFileInfo file(path);
    return fileName.contains(QLatin1String(".exe")) || (file.isFile() && file.isExecutable());
}
