#include "GlobalBinding.h"

#include "base/DetachedTask.h"
#include "binding/ServiceRegistry.h"
#include "http/ApiContext.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "views/home/HomeController.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/data_center/DataCenterController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"

namespace
{
template <class T>
void lazyPut(ServiceRegistry& registry)
{
    registry.put<T>([] { return std::make_unique<T>(); });
}

class ProgramApiContext : public ApiContext
{
public:
    QString sessionToken() const override { return UserService::to().token(); }

    bool sessionRejected() override
    {
        if (DialogRegistry::isAnyOpen())
            return false;
        UserService::to().reset();
        launch(gotoLogin(), QStringLiteral("opening the login dialog"));
        return true;
    }

    void requestFailed(const QString& message) override { ToastLoadingUtil::showWarnToast(message); }
};

// The session's news: a restored session loads the page's data; an ended one ends the connection and
// empties the pages' data.
std::unique_ptr<UserService> makeUserService()
{
    auto user = std::make_unique<UserService>();
    QObject::connect(user.get(), &UserService::sessionRestored, user.get(), [] {
        launch(ProxyListConfigController::to().getViewData(), QStringLiteral("loading the page data"));
    });
    QObject::connect(user.get(), &UserService::sessionEnded, user.get(), [] {
        AccelerateService::to().endSession();
        ProxyListConfigController::to().resetViews();
    });
    return user;
}

// The connection reads the proxy mode from the per-application page, and a bought line found unusable
// reloads its kind's list.
std::unique_ptr<AccelerateService> makeAccelerateService()
{
    auto service = std::make_unique<AccelerateService>();
    service->setProxyModeSource([] { return ProcessProxyController::to().proxyAll(); });
    QObject::connect(service.get(), &AccelerateService::purchasedIpsOutdated, service.get(), [](int kind) {
        PurchasedIpController& list = kind == 1 ? static_cast<PurchasedIpController&>(StaticResidentController::to())
                                                : DataCenterController::to();
        launch(list.reloadViewData(), QStringLiteral("reloading the purchased IPs"));
    });
    return service;
}
} // namespace

void GlobalBinding::dependencies(ServiceRegistry& registry)
{
    registry.put<UserService>(makeUserService);
    registry.put<AccelerateService>(makeAccelerateService);
    lazyPut<HomeController>(registry);
    lazyPut<ProxyListConfigController>(registry);
    lazyPut<DynamicResidentController>(registry);
    lazyPut<StaticResidentController>(registry);
    lazyPut<DataCenterController>(registry);
    lazyPut<ProcessProxyController>(registry);
}

void GlobalBinding::httpContext(ServiceRegistry& registry)
{
    registry.put<ApiContext>([] { return std::make_unique<ProgramApiContext>(); });
}
