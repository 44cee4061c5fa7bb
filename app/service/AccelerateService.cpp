#include "AccelerateService.h"

#include "utils/launch.h"
#include "utils/log.h"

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
