/*
 * Asks the registered login presenter to show the login, or just logs an error when none is
 * registered.
 */
#include "common.h"

#include "binding/ServiceRegistry.h"
#include "utils/log.h"

QCoro::Task<> gotoLogin()
{
    ServiceRegistry& registry = ServiceRegistry::instance();
    if (!registry.isRegistered<LoginPresenter>()) {
        log().error(QStringLiteral("no login dialog to open"));
        co_return;
    }
    registry.find<LoginPresenter>().showLogin(true);
}
