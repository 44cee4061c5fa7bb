/*
 * Keeps the IP-type filter of the static-residential list and connects one of its rows. The code
 * chosen in setIpType() reaches the base class as the parameters from kindQuery(), and
 * resetFilters() puts it back to 0.
 */
#include "StaticResidentController.h"

#include "service/AccelerateService.h"

const QList<QPair<int, QString>>& StaticResidentController::ipTypeMap()
{
    static const QList<QPair<int, QString>> map{
        {0, QStringLiteral("全部")}, {4, QStringLiteral("Hosting")}, {5, QStringLiteral("ISP")}, {6, QStringLiteral("双ISP")}};
    return map;
}

StaticResidentController::StaticResidentController(ApiClient& api, std::function<AccelerateService&()> accelerate)
    : PurchasedIpController(api), accelerate(std::move(accelerate))
{
}

void StaticResidentController::setIpType(int type)
{
    if (_ipType == type)
        return;
    _ipType = type;
    emit ipTypeChanged();
}

QString StaticResidentController::showIpType(std::optional<qint64> code)
{
    if (!code || *code == 0)
        return QStringLiteral("--");
    for (const auto& [key, label] : ipTypeMap()) {
        if (key == *code)
            return label;
    }
    return QStringLiteral("--");
}

QueryParams StaticResidentController::kindQuery() const
{
    // "All" is expressed by leaving the parameter out: 0 gives an empty query, 5 gives mealIpType
    // = 5.
    if (_ipType == 0)
        return {};
    return {{QStringLiteral("mealIpType"), qint64(_ipType)}};
}

QCoro::Task<> StaticResidentController::connect(AccEntity entity)
{
    AccelerateService& service = accelerate();
    // Set before the call, so that connect() does not start with a true left over from an earlier
    // line.
    service.isDynamicLine = false;
    co_await service.connect(std::move(entity), 1);
}

void StaticResidentController::resetFilters()
{
    PurchasedIpController::resetFilters();
    setIpType(0);
}
