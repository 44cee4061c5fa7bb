// The registry's instances by their class's name: only the program's top (and tests, which wire the program
// as the top does) looks things up; every class below is given what it uses.
#include "binding/ServiceRegistry.h"
#include "http/ApiClient.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "views/home/HomeController.h"
#include "views/process_proxy/FileSources.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/data_center/DataCenterController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"

// Made on first use without a registration, so configureApiClient() can set up the same client
// that the factories later pass around.
ApiClient& apiClient()
{
    return ServiceRegistry::instance().findOrMake<ApiClient>();
}

// Whichever comes first, the window's drop or the per-application controller, makes the object;
// both then share it, so the drops reach the controller.
FileDrops& FileDrops::to()
{
    return ServiceRegistry::instance().findOrMake<FileDrops>();
}

// Needs GlobalBinding::dependencies() to have run, as do the lookups below. The first call runs
// the registered factory, signal connections included.
UserService& UserService::to()
{
    return ServiceRegistry::instance().find<UserService>();
}

AccelerateService& AccelerateService::to()
{
    return ServiceRegistry::instance().find<AccelerateService>();
}

HomeController& HomeController::to()
{
    return ServiceRegistry::instance().find<HomeController>();
}

ProxyListConfigController& ProxyListConfigController::to()
{
    return ServiceRegistry::instance().find<ProxyListConfigController>();
}

DynamicResidentController& DynamicResidentController::to()
{
    return ServiceRegistry::instance().find<DynamicResidentController>();
}

StaticResidentController& StaticResidentController::to()
{
    return ServiceRegistry::instance().find<StaticResidentController>();
}

DataCenterController& DataCenterController::to()
{
    // Not among the lookups in homeServices(), unlike the other two products: it is made when the
    // proxy list page or a purchased-IP reload first asks for it.
    return ServiceRegistry::instance().find<DataCenterController>();
}

ProcessProxyController& ProcessProxyController::to()
{
    return ServiceRegistry::instance().find<ProcessProxyController>();
}
