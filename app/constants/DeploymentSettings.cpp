/*
 * Produces the deployment settings by starting from the compiled-in values and replacing them one
 * by one from an INI file. Each key is judged by itself, so a refused value leaves its default in
 * place and the rest still apply. A missing file yields the defaults unchanged.
 */
#include "DeploymentSettings.h"

#include "DeploymentDefaults.h"
#include "base/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

DeploymentSettings DeploymentSettings::builtIn()
{
    // Filled by position, so the order must match the fields of the struct; two swapped strings
    // would still compile.
    return {
        QUrl(QStringLiteral(NETVANE_DEFAULT_ORIGIN)),
        QStringLiteral(NETVANE_DEFAULT_GATEWAY_HOST),
        31212,
        QStringLiteral(NETVANE_DEFAULT_BYPASS_API_HOST),
        QStringLiteral(NETVANE_DEFAULT_BYPASS_TEST_API_HOST),
        QStringLiteral(NETVANE_DEFAULT_BYPASS_WEB_HOST),
        QStringLiteral(NETVANE_DEFAULT_CHANNEL_CODE),
        QStringLiteral(NETVANE_DEFAULT_EXTRA_CA_FILE),
    };
}

namespace
{
// The key is looked up in the group that the caller has opened. An absent key leaves the target
// alone without a log line.
void overrideHost(const QSettings& file, const char* key, QString& target)
{
    if (!file.contains(QLatin1String(key)))
        return;
    const QString host = file.value(QLatin1String(key)).toString().trimmed();
    if (host.isEmpty() || host.contains(QLatin1Char(',')) || host.contains(QLatin1Char('/'))) {
        log().error(QStringLiteral("deployment setting %1 ignored: not a host name").arg(QLatin1String(key)));
        return;
    }
    target = host;
}
} // namespace

DeploymentSettings DeploymentSettings::load(const QString& iniPath)
{
    DeploymentSettings settings = builtIn();
    if (!QFileInfo::exists(iniPath))
        return settings;

    QSettings file(iniPath, QSettings::IniFormat);
    file.beginGroup(QStringLiteral("service"));
    if (file.contains(QStringLiteral("origin"))) {
        const QUrl origin(file.value(QStringLiteral("origin")).toString().trimmed(), QUrl::StrictMode);
        if (origin.isValid() && origin.scheme() == QLatin1String("https") && !origin.host().isEmpty()) {
            settings.origin = origin;
            QString path = origin.path();
            // Paths appended later begin with "/", so "/base/" becomes "/base" and "/" becomes
            // empty; otherwise addresses would contain "//".
            while (path.endsWith(QLatin1Char('/')))
                path.chop(1);
            settings.origin.setPath(path);
        }
        else
            log().error(QStringLiteral("deployment setting origin ignored: not an https address"));
    }
    overrideHost(file, "gatewayHost", settings.gatewayHost);
    if (file.contains(QStringLiteral("gatewayPort"))) {
        bool number = false;
        // Parsed wider than the field, so that 70000 fails the range check instead of wrapping to
        // 4464 in the cast.
        const uint port = file.value(QStringLiteral("gatewayPort")).toString().trimmed().toUInt(&number);
        if (number && port > 0 && port <= 65535)
            settings.gatewayPort = static_cast<quint16>(port);
        else
            log().error(QStringLiteral("deployment setting gatewayPort ignored: not a port number"));
    }
    overrideHost(file, "bypassApiHost", settings.bypassApiHost);
    overrideHost(file, "bypassTestApiHost", settings.bypassTestApiHost);
    overrideHost(file, "bypassWebHost", settings.bypassWebHost);
    // Unlike a host, an empty channel code is accepted and replaces the default.
    if (file.contains(QStringLiteral("channelCode")))
        settings.channelCode = file.value(QStringLiteral("channelCode")).toString().trimmed();
    if (file.contains(QStringLiteral("extraCaFile"))) {
        const QString ca = file.value(QStringLiteral("extraCaFile")).toString().trimmed();
        // An empty value switches the built-in file off. It must stay empty, since resolving it
        // would give the folder itself; an absolute path passes through unchanged.
        settings.extraCaFile = ca.isEmpty() ? ca : QFileInfo(iniPath).absoluteDir().absoluteFilePath(ca);
    }
    return settings;
}

// Needs the QCoreApplication object to exist, because Qt derives the program's folder from it.
QString DeploymentSettings::besideProgram()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(fileName));
}
