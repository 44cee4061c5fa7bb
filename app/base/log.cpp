/*
 * Sends each message to one Qt category whose lowest printed level is fixed at build time;
 * noquote() keeps the text free of added quotation marks and escapes.
 */
#include "log.h"

#ifdef NETVANE_DEVELOPMENT
Q_LOGGING_CATEGORY(lcNetvane, "netvane", QtDebugMsg)
#else
Q_LOGGING_CATEGORY(lcNetvane, "netvane", QtFatalMsg)
#endif

void Log::debug(const QString& message) const
{
    qCDebug(lcNetvane).noquote() << message;
}

void Log::info(const QString& message) const
{
    qCInfo(lcNetvane).noquote() << message;
}

void Log::error(const QString& message) const
{
    qCCritical(lcNetvane).noquote() << message;
}

Log& log()
{
    static Log writer;
    return writer;
}
