/*
 * Loads the home page's carousel and public IP, starts the update check and holds the selected
 * tab. The network work runs in launched coroutines, so their results reach listeners only through
 * the signals, after onInit() has returned.
 */
#include "HomeController.h"

#include "base/DetachedTask.h"
#include "base/log.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "service/CheckVersionUtil.h"
#include "service/NetworkUtil.h"

#include <QJsonArray>
#include <QJsonObject>

void HomeController::onInit()
{
    launch(getCarousels(), QStringLiteral("loading the carousel"));
    launch(updateLocalIp(), QStringLiteral("reading the public IP"));
}

void HomeController::onReady()
{
    launch(CheckVersionUtil::checkUpdate(), QStringLiteral("checking for an update"));
}

void HomeController::setTabIndex(int index)
{
    // Choosing the tab already shown emits nothing, so listeners run only on a real change.
    if (_tabIndex == index)
        return;
    _tabIndex = index;
    emit tabIndexChanged();
}

QCoro::Task<> HomeController::getCarousels()
{
    const ApiResponse response = co_await api.get(QStringLiteral("/client/resources/carousel"));
    if (!ExResponse::isOk(response) || !response.data->isArray())
        co_return;
    // Gathered apart from _carousels: if the third of three elements lacks its link, the two good
    // ones are dropped too.
    QList<CarouselItem> items;
    for (const QJsonValue& element : response.data->toArray()) {
        const QJsonValue picture = element.toObject().value(QLatin1String("picUrl"));
        const QJsonValue link = element.toObject().value(QLatin1String("url"));
        if (!picture.isString() || !link.isString()) {
            log().error(QStringLiteral("a carousel item without \"picUrl\" or \"url\"; the carousel stays as it was"));
            co_return;
        }
        items.append({picture.toString(), link.toString()});
    }
    // An answer equal to the held list ends here, so listeners are not told to reload the same
    // pictures.
    if (items == _carousels)
        co_return;
    _carousels = std::move(items);
    emit carouselsChanged();
}

QCoro::Task<> HomeController::updateLocalIp()
{
    const std::optional<QString> ip = co_await NetworkUtil::getPublicIp(api);
    emit publicIpRead(ip);
}
