/*
 * Returns the version text compiled in through the NETVANE_VERSION macro.
 */
#include "VersionInfo.h"

#include "DeploymentDefaults.h"

QString BuildVersionInfo::version() const
{
    return QStringLiteral(NETVANE_VERSION);
}
