#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// One carousel picture and the address a click on it opens, as the service gives them.
struct CarouselItem
{
    QString picUrl;
    QString url;

    friend bool operator==(const CarouselItem&, const CarouselItem&) = default;
};

class ApiClient;

// The home page's controller: the selected page and the carousel.
class HomeController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int tabIndex READ tabIndex WRITE setTabIndex NOTIFY tabIndexChanged)

public:
    explicit HomeController(ApiClient& api) : api(api) {}

    // The registry's instance (see RegistryLookups.cpp): for the top and tests; lower layers are given it.
    static HomeController& to();

    // Fetches the carousel and the public IP, neither awaited.
    void onInit();
    // Once, after the first frame of the window: the update check with its defaults, not awaited.
    void onReady();

    // 0 the proxy list page, 1 the per-application proxy page.
    int tabIndex() const { return _tabIndex; }
    void setTabIndex(int index);
    const QList<CarouselItem>& carousels() const { return _carousels; }

    // Replaces the carousel when the answer is ok and every element has both texts; else leaves it.
    QCoro::Task<> getCarousels();
    // Reads the public IP from the service and says so (the connection service shows it as its local IP).
    QCoro::Task<> updateLocalIp();

signals:
    void tabIndexChanged();
    void carouselsChanged();
    // The public IP as the service sees it was read (none when the request failed).
    void publicIpRead(const std::optional<QString>& ip);

private:
    ApiClient& api;
    int _tabIndex = 0;
    QList<CarouselItem> _carousels;
};
