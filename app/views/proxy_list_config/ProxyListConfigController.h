#pragma once

#include "service/ConnectState.h"

#include <QCoroTask>
#include <QEasingCurve>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantAnimation>

#include <optional>

// The proxy list page's controller: remaining amounts, the product tabs and the connect ring.
class ProxyListConfigController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double circleProgress READ circleProgress NOTIFY circleProgressValueChanged)

public:
    using Amounts = QList<std::optional<QString>>;

    static ProxyListConfigController& to();

    // Creates the ring's controller (one run: 0 to 1 in a second) and its first animation, 0 to 1.
    void onInit();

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

    // The ring's controller: while it runs, a connect request is dropped.
    QVariantAnimation& progressCtrl() { return *_progressCtrl; }
    bool isAnimating() const { return _progressCtrl && _progressCtrl->state() == QAbstractAnimation::Running; }
    // The ring's value: 0 not connected, 0.4 connecting, 1 connected, -1 to -0.6 closing.
    double circleProgress() const;
    // Animates the ring from where it stands to `target` (both negated when `reverse`); completes when the
    // run ends: finished, stopped, or replaced by a later run.
    QCoro::Task<> setCircleProgress(double target, bool reverse = false);

signals:
    void remainingAmountsChanged();
    // The ring got a new animation (circleProgress was replaced) / its value moved.
    void circleProgressChanged();
    void circleProgressValueChanged();
    void tabIndexChanged();
    // A run of the ring stopped (finished, stopped or replaced); delivered queued.
    void ringRunEnded();

private:
    void setRemainingAmounts(Amounts amounts);

    void onTabReport(bool changing);

    Amounts _remainingAmounts;
    int _tabIndex = 0;
    ConnectState lastConnectState = ConnectState::disconnected;
    QVariantAnimation* _progressCtrl = nullptr;
    quint64 ringRun = 0; // counts the runs, so a waiter knows when its own was replaced
    double tweenBegin = 0;
    double tweenEnd = 1;
    QEasingCurve curve;
};
