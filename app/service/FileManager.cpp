/*
 * Resolves a fixed folder name under the application-support folder and creates the folder on
 * demand, logging an error and returning empty text when it cannot be made.
 */
#include "FileManager.h"

#include "base/log.h"
#include "platform/SupportFiles.h"

#include <QDir>

QString FileManager::getAppsIconDic()
{
    const QString folder = SupportFiles::path(QLatin1String(iconFolderName));
    if (folder.isEmpty())
        return folder;
    if (!QDir(folder).exists()) {
        log().debug(QStringLiteral("path:") + folder);
        if (!QDir().mkpath(folder)) {
            log().error(QStringLiteral("cannot make the icon folder %1").arg(folder));
            return QString();
        }
    }
    return folder;
}
