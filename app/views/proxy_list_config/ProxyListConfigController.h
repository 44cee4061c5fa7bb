#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// The proxy list page's controller: remaining amounts, the product tabs and the connect ring.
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

signals:
    void remainingAmountsChanged();

private:
    void setRemainingAmounts(Amounts amounts);

    Amounts _remainingAmounts;
};
