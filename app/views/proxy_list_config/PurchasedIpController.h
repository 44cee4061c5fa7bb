#pragma once

#include "http/QueryEncoding.h"
#include "model/IpData.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// A country/region filter entry: the location text and the codes the list is filtered by.
struct CountryEntry
{
    QString addressStr;
    std::optional<QString> country;
    std::optional<QString> region;

    friend bool operator==(const CountryEntry&, const CountryEntry&) = default;
};

class ApiClient;

// What the static-residential and data-center controllers share: the bought IPs of one product, the
// country/region and IP address filters, and loading them.
class PurchasedIpController : public QObject
{
    Q_OBJECT

public:
    explicit PurchasedIpController(ApiClient& api) : api(api) {}

    const std::optional<CountryEntry>& country() const { return _country; }
    void setCountry(const std::optional<CountryEntry>& entry);
    const QList<CountryEntry>& countryList() const { return _countryList; }
    const QString& searchIp() const { return _searchIp; }
    void setSearchIp(const QString& text);
    const QList<IpData>& ipList() const { return _ipList; }

    // The rows with the current filters; false leaves the rows as they were.
    QCoro::Task<bool> getTable();
    // The filter entries from the current rows, first occurrences only, in row order.
    QCoro::Task<bool> getCountries();
    // The rows, then the filter entries from them.
    QCoro::Task<bool> getViewData();
    // Rows and filters back to the signed-out state.
    void resetViewData();
    // Filters back to none, then the rows and filter entries loaded again; a failed load keeps the rows
    // shown (the filters stay cleared).
    QCoro::Task<bool> reloadViewData();

signals:
    void countryChanged();
    void countryListChanged();
    void searchIpChanged();
    void ipListChanged();

protected:
    ApiClient& api;

    // "mealIpType" and whatever precedes the shared filters.
    virtual QueryParams kindQuery() const = 0;
    // Every filter back to none.
    virtual void resetFilters();

private:
    std::optional<CountryEntry> _country;
    QList<CountryEntry> _countryList;
    QString _searchIp;
    QList<IpData> _ipList;
};
