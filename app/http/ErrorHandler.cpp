#include "ErrorHandler.h"

#include "ApiContext.h"
#include "base/log.h"
#include "binding/ServiceRegistry.h"

#include <QElapsedTimer>

namespace
{
// When a failure without an answer was last reported; it lives in the registry, with the HTTP client.
struct NetworkReports
{
    QElapsedTimer lastShown;

    bool take()
    {
        if (lastShown.isValid() && lastShown.elapsed() < ErrorHandler::networkReportMs)
            return false;
        lastShown.start();
        return true;
    }
};

NetworkReports& networkReports()
{
    ServiceRegistry& registry = ServiceRegistry::instance();
    if (!registry.isRegistered<NetworkReports>())
        registry.putInstance(std::make_unique<NetworkReports>());
    return registry.find<NetworkReports>();
}
} // namespace

void ErrorHandler::handle(const std::optional<QString>& message)
{
    log().error(QStringLiteral("HTTP response message: ") + message.value_or(QString()));
    if (!message && !networkReports().take())
        return;
    if (ApiContext* context = ApiContext::installed())
        context->requestFailed(message.value_or(QString::fromUtf8(networkFailure)));
}
