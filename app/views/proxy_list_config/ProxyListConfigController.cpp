/*
 * Loads the remaining amounts of the products and decides when to load them again: on tab reports
 * and after a disconnect. Requests that belong together are started first and awaited afterwards,
 * and their answers pass through amountAfter into one list, which signals only when it differs.
 * The product controllers and the connection service are looked up through sources at each use.
 * Refreshes that nobody waits for go through launch with a text naming the task.
 */
#include "ProxyListConfigController.h"

#include "base/DetachedTask.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "service/AccelerateService.h"
#include "service/CheckVersionUtil.h"
#include "views/proxy_list_config/data_center/DataCenterController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"

#include <utility>

namespace
{

// A QCoro task runs as soon as it is called, up to its first wait, so calling this already sends
// the request.
QCoro::Task<ApiResponse> available(ApiClient& api, int mealIpType)
{
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    QueryParams query{{QStringLiteral("mealIpType"), qint64(mealIpType)}};
    co_return co_await api.get(QStringLiteral("/client/index/available"), std::move(query));
}

std::optional<QString> amountOf(const ApiResponse& response)
{
    // The service sends text; anything else shows as no amount.
    return response.data && response.data->isString() ? std::optional<QString>(response.data->toString())
                                                      : std::nullopt;
}

// The amount to show after an answer: a failure without a word of the service keeps what was shown.
std::optional<QString> amountAfter(const ApiResponse& response, const std::optional<QString>& shown)
{
    // An offline moment therefore leaves the old figure on the page, while an answer without text
    // clears it.
    return ExResponse::isNetworkFailure(response) ? shown : amountOf(response);
}

} // namespace

ProxyListConfigController::ProxyListConfigController(ApiClient& api, Sources sources)
    : api(api), sources(std::move(sources))
{
}

void ProxyListConfigController::setRemainingAmounts(Amounts amounts)
{
    if (_remainingAmounts == amounts)
        return;
    _remainingAmounts = std::move(amounts);
    emit remainingAmountsChanged();
}

QCoro::Task<bool> ProxyListConfigController::getViewData()
{
    // All start before any is awaited, so the requests overlap.
    QCoro::Task<bool> amounts = getAllRemainingTraffic();
    QCoro::Task<bool> region = sources.accelerate().getIsRiskRegion();
    QCoro::Task<bool> dynamicLines = sources.dynamicLines().getViewData();
    QCoro::Task<bool> staticLines = sources.staticLines().getViewData();
    const bool amountsLoaded = co_await std::move(amounts);
    const bool regionAnswered = co_await std::move(region);
    const bool dynamicLoaded = co_await std::move(dynamicLines);
    const bool staticLoaded = co_await std::move(staticLines);
    // All four parts have been awaited by now, so one failure does not cut the others short.
    co_return amountsLoaded && regionAnswered && dynamicLoaded && staticLoaded;
}

QCoro::Task<bool> ProxyListConfigController::getAllRemainingTraffic()
{
    QCoro::Task<ApiResponse> first = available(api, 1);
    QCoro::Task<ApiResponse> second = available(api, 2);
    QCoro::Task<ApiResponse> third = available(api, 3);
    const ApiResponse one = co_await std::move(first);
    const ApiResponse two = co_await std::move(second);
    const ApiResponse three = co_await std::move(third);
    // Copied only after the last wait, so an update made by another request in the meantime is the
    // starting point.
    Amounts amounts = _remainingAmounts;
    // After a reset the list is empty; this fills it with three entries that hold no amount.
    amounts.resize(3);
    const ApiResponse* answers[] = {&one, &two, &three};
    for (qsizetype index = 0; index < 3; ++index)
        amounts[index] = amountAfter(*answers[index], amounts[index]);
    setRemainingAmounts(std::move(amounts));
    co_return ExResponse::isOk(one) && ExResponse::isOk(two) && ExResponse::isOk(three);
}

QCoro::Task<bool> ProxyListConfigController::getRemainingTraffic(int kindIndex)
{
    const ApiResponse response = co_await available(api, kindIndex + 1);
    Amounts amounts = _remainingAmounts;
    // Makes room up to the wanted product: for kindIndex 2 an empty list grows to three entries,
    // the first two without an amount.
    while (amounts.size() < kindIndex + 1)
        amounts.append(std::nullopt);
    amounts[kindIndex] = amountAfter(response, amounts[kindIndex]);
    setRemainingAmounts(std::move(amounts));
    co_return ExResponse::isOk(response);
}

void ProxyListConfigController::selectTab(int index)
{
    if (_tabIndex == index)
        return;
    // The tab selection reports the new index as the switch starts and again as it settles.
    _tabIndex = index;
    // The index is already set here, because onTabReport reads it. Going from tab 1 to 0 gives one
    // update check and two refreshes; going from 0 to 1 gives the check alone.
    emit tabIndexChanged();
    onTabReport(true);
    onTabReport(false);
}

void ProxyListConfigController::onTabReport(bool switching)
{
    // While the switch is in progress: the quiet update check (only a forced update shows its dialog).
    if (switching)
        launch(CheckVersionUtil::checkUpdate(false), QStringLiteral("checking for a forced update"));
    if (_tabIndex != 0)
        return;
    launch(getAllRemainingTraffic(), QStringLiteral("refreshing the remaining amounts"));
    launch(sources.dynamicLines().getTodayUsedFlow(), QStringLiteral("refreshing today's traffic"));
}

void ProxyListConfigController::followConnectState(ConnectState state)
{
    // The new state is recorded before any return, so the next call compares with the true
    // predecessor. Connected to disconnected fetches the amounts, a repeated disconnected does
    // not.
    const ConnectState before = std::exchange(lastConnectState, state);
    if (state != ConnectState::disconnected || before == ConnectState::disconnected || !sources.signedIn())
        return;
    launch(getAllRemainingTraffic(), QStringLiteral("refreshing the remaining amounts after a disconnect"));
}

void ProxyListConfigController::resetViews()
{
    // An empty list also removes amounts that a failed request would have kept. The selected tab
    // stays as it is.
    setRemainingAmounts({});
    sources.dynamicLines().resetViewData();
    sources.staticLines().resetViewData();
    sources.dataCenterLines().resetViewData();
}
