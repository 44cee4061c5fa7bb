#include "ProcessProxyController.h"

#include "binding/ServiceRegistry.h"
#include "utils/KeyValueStore.h"

ProcessProxyController& ProcessProxyController::to()
{
    return ServiceRegistry::instance().find<ProcessProxyController>();
}

void ProcessProxyController::onInit()
{
    setProxyAll(ServiceRegistry::instance().find<KeyValueStore>().getBool(QLatin1String(proxyTypeKey), true));
}

void ProcessProxyController::setProxyAll(bool all)
{
    if (_proxyAll == all)
        return;
    _proxyAll = all;
    emit proxyAllChanged();
}

void ProcessProxyController::setProxyType(bool all)
{
    setProxyAll(all);
    ServiceRegistry::instance().find<KeyValueStore>().setBool(QLatin1String(proxyTypeKey), all);
}
