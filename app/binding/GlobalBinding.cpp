/*
 * Fills the registry with one default-constructing factory per type; the factories run later, when
 * a lookup first asks for the type.
 */
#include "GlobalBinding.h"

#include "ServiceRegistry.h"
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
// T needs a default constructor. The result of put is dropped: when T is already registered, the
// earlier entry stays and this factory is discarded.
template <class T>
void lazyPut(ServiceRegistry& registry)
{
    registry.put<T>([] { return std::make_unique<T>(); });
}
} // namespace

// The order here is only the registration order; creation follows the lookups, so a type may look
// up one that is listed below it.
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
