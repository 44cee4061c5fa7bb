#include "ApiContext.h"

#include "binding/ServiceRegistry.h"

ApiContext* ApiContext::installed()
{
    ServiceRegistry& registry = ServiceRegistry::instance();
    return registry.isRegistered<ApiContext>() ? &registry.find<ApiContext>() : nullptr;
}
