/*
 * Supplies the Windows side of the platform interfaces: the per-user data folder, the opening of
 * web addresses and the file-name rules for applications. platformServices() hands out makers, so
 * the shell is not touched until a made object is used. The file rules forward to the inline
 * windows* functions, which hold the actual matching.
 */
#include "platform/AppSupportDirectory.h"
#include "platform/ApplicationFiles.h"
#include "platform/PlatformServices.h"
#include "platform/UrlLauncher.h"
#include "platform/VersionInfo.h"

#include <QCoreApplication>
#include <QDir>

// windows.h first: the shell's headers build on its types and macros.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

namespace
{

// %APPDATA%\<organisation>\<application>, as the per-user application data folder of Windows.
class WindowsAppSupportDirectory : public AppSupportDirectory
{
public:
    QString path() const override
    {
        PWSTR appData = nullptr;
        if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &appData)))
            return {};
        // The shell allocated this buffer, so the text is copied into the QString before
        // CoTaskMemFree releases it.
        QString folder = QString::fromWCharArray(appData);
        CoTaskMemFree(appData);
        // Both names must be set on QCoreApplication before the first call, since they form the
        // last two folder levels.
        folder += QLatin1Char('\\') + QCoreApplication::organizationName() + QLatin1Char('\\') +
                  QCoreApplication::applicationName();
        // mkpath also succeeds when the folder already exists, so repeated calls are fine.
        if (!QDir().mkpath(folder))
            return {};
        return QDir::toNativeSeparators(folder);
    }

    QString separator() const override { return QStringLiteral("\\"); }
};

class WindowsUrlLauncher : public UrlLauncher
{
public:
    bool launch(const QUrl& url) override
    {
        // A named local, so that the buffer behind c_str() lives through the call below.
        const std::wstring address = url.toString(QUrl::FullyEncoded).toStdWString();
        const auto result = ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        // ShellExecuteW returns a handle type that really carries a number: above 32 means
        // success, 32 or less is an error code.
        return reinterpret_cast<INT_PTR>(result) > 32;
    }
};

} // namespace

PlatformServices platformServices()
{
    return {
        [] { return std::make_unique<BuildVersionInfo>(); },
        [] { return std::make_unique<WindowsAppSupportDirectory>(); },
        [] { return std::make_unique<WindowsUrlLauncher>(); },
    };
}

// Windows' platform plug-in needs nothing of the kind.
WindowSystemTuning::WindowSystemTuning() = default;

void WindowSystemTuning::connected() {}

QChar ApplicationFiles::separator()
{
    return QLatin1Char('\\');
}

QString ApplicationFiles::nativePath(const QString& path)
{
    return windowsNativePath(path);
}

bool ApplicationFiles::isShortcut(const QString& fileName)
{
    return windowsIsShortcut(fileName);
}

// The path is ignored: on Windows the name alone decides.
bool ApplicationFiles::isExecutable(const QString&, const QString& fileName)
{
    return windowsIsExecutable(fileName);
}
