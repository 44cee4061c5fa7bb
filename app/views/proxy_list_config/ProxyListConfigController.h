#pragma once

#include "service/ConnectState.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// The proxy list page's controller: remaining amounts and the product tabs. (The connect ring paints the
// connection service's ConnectProgress.)
class ProxyListConfigController : public QObject
{
    Q_OBJECT

public:
    using Amounts = QList<std::optional<QString>>;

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

    Amounts _remainingAmounts;
    int _tabIndex = 0;
    ConnectState lastConnectState = ConnectState::disconnected;
};
