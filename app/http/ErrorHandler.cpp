/*
 * Logs every failure, then decides whether the context hears of it.
 */
#include "ErrorHandler.h"

#include "ApiContext.h"
#include "base/log.h"

void ErrorHandler::handle(const std::optional<QString>& message)
{
    log().error(QStringLiteral("HTTP response message: ") + message.value_or(QString()));
    ApiContext* context = ApiContext::installed();
    // A failure with a message skips the time check and leaves its clock untouched, so it neither
    // waits for nor delays a network report.
    if (!context || (!message && !context->takeNetworkReport(networkReportMs)))
        return;
    context->requestFailed(message.value_or(QString::fromUtf8(networkFailure)));
}
