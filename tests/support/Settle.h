#pragma once

#include "binding/ServiceRegistry.h"
#include "http/ApiClient.h"
#include "service/AccelerateService.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

// Lets the program's asynchronous work end (requests in flight, the connect ring's run) before a test
// takes the services down: work still waiting then would never finish.
namespace testing
{

inline void settle(int timeoutMs = 10000)
{
    ServiceRegistry& registry = ServiceRegistry::instance();
    const auto busy = [&registry] {
        const bool requests = registry.isCreated<ApiClient>() && apiClient().inFlight() > 0;
        const bool ring =
            registry.isCreated<AccelerateService>() && AccelerateService::to().connectProgress().isAnimating();
        return requests || ring;
    };
    // Coroutines waiting on a signal resume through a queued call: the events posted by the last answer
    // or the ring's last frame are delivered too, until nothing is left to do.
    QDeadlineTimer deadline(timeoutMs);
    do {
        while (busy() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    } while (busy() && !deadline.hasExpired());
}

} // namespace testing
