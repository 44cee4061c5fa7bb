#include "LoginPresenter.h"

#include "base/log.h"
#include "binding/ServiceRegistry.h"

QCoro::Task<> gotoLogin()
{
    ServiceRegistry& registry = ServiceRegistry::instance();
    if (!registry.isRegistered<LoginPresenter>()) {
        log().error(QStringLiteral("no login dialog to open"));
        co_return;
    }
    registry.find<LoginPresenter>().showLogin(true);
}
