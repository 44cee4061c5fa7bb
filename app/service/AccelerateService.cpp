#include "AccelerateService.h"

#include "binding/ServiceRegistry.h"
#include "http/ApiClient.h"
#include "utils/ext/ExResponse.h"
#include "utils/launch.h"
#include "utils/log.h"

AccelerateService& AccelerateService::to()
{
    return ServiceRegistry::instance().find<AccelerateService>();
}

void AccelerateService::onInit()
{
    launch(_bindLibraries(), QStringLiteral("binding the proxy core"));
}

QCoro::Task<> AccelerateService::_bindLibraries()
{
    const bool bound = co_await tunnel.loadLibrary();
    if (bound)
        log().info(QStringLiteral("proxy core bound"));
    else
        log().error(QStringLiteral("proxy core not bound; connecting will fail"));
}

void AccelerateService::setConnectState(ConnectState state)
{
    if (_connectState == state)
        return;
    _connectState = state;
    emit connectStateChanged();
}

QCoro::Task<> AccelerateService::disconnect()
{
    if (_connectState == ConnectState::connected)
        setConnectState(ConnectState::closing);
    co_return;
}

void AccelerateService::setIsRiskRegion(bool value)
{
    if (_isRiskRegion == value)
        return;
    _isRiskRegion = value;
    emit isRiskRegionChanged();
}

QCoro::Task<bool> AccelerateService::getIsRiskRegion()
{
    const ApiResponse response = co_await apiClient().get(QStringLiteral("/client/region/risk"));
    const bool risk = ExResponse::isOk(response) && *response.data != QJsonValue(true);
    setIsRiskRegion(risk);
    co_return risk;
}
