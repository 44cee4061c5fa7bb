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
} // namespace

void GlobalBinding::dependencies(ServiceRegistry& registry)
{
    lazyPut<UserService>(registry);
    lazyPut<AccelerateService>(registry);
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
