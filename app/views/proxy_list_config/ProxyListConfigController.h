#pragma once

#include "service/ConnectState.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class AccelerateService;
class ApiClient;
class DataCenterController;
class DynamicResidentController;
class StaticResidentController;

// The proxy list page's controller: remaining amounts and the product tabs. (The connect ring paints the
// connection service's ConnectProgress.)
class ProxyListConfigController : public QObject
{
    Q_OBJECT

public:
    using Amounts = QList<std::optional<QString>>;

    // What the page reads from the services and the product controllers, each asked at its use.
    struct Sources
    {
        // Whether a session is signed in.
        std::function<bool()> signedIn;
        std::function<AccelerateService&()> accelerate;
        std::function<DynamicResidentController&()> dynamicLines;
        std::function<StaticResidentController&()> staticLines;
        std::function<DataCenterController&()> dataCenterLines;
    };

    ProxyListConfigController(ApiClient& api, Sources sources);

    // The registry's instance (see RegistryLookups.cpp): for the top and tests; lower layers are given it.
    static ProxyListConfigController& to();

    // The remaining amount per product, at index mealIpType - 1, as the service formats it.
    const Amounts& remainingAmounts() const { return _remainingAmounts; }

    // Loads the page's data after sign-in; true when every part loaded.
    QCoro::Task<bool> getViewData();
    // The three products' amounts at once; true when all three answers are ok.
    QCoro::Task<bool> getAllRemainingTraffic();
    // One product's amount (`kindIndex` = mealIpType - 1).
    QCoro::Task<bool> getRemainingTraffic(int kindIndex);
    // Empties the amounts and the line data of every product (the session ended).
    void resetViews();
    // Follows the connection: once a line that was up (or coming up) is down, the amounts are fetched
    // again, since it used traffic; only with a session.
    void followConnectState(ConnectState state);

    // The product tabs: 0 dynamic residential, 1 static residential. A switch reports twice, as it starts
    // and as it settles; each report refreshes the dynamic figures while tab 0 is selected.
    int tabIndex() const { return _tabIndex; }
    void selectTab(int index);

signals:
    void remainingAmountsChanged();
    void tabIndexChanged();

private:
    void setRemainingAmounts(Amounts amounts);

    void onTabReport(bool changing);

    ApiClient& api;
    Sources sources;
    Amounts _remainingAmounts;
    int _tabIndex = 0;
    ConnectState lastConnectState = ConnectState::disconnected;
};
