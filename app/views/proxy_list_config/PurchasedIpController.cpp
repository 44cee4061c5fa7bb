/*
 * Loads the bought IPs with the current filters and derives the filter entries from the loaded
 * rows, so the rows must come before the entries. State changes signal only when the new value
 * differs, which spares the views needless rebuilds. The subclass supplies the start of the query
 * through kindQuery.
 */
#include "PurchasedIpController.h"

#include "http/ApiClient.h"
#include "http/ExResponse.h"

#include <QJsonArray>

namespace
{
QueryValue optionalText(const std::optional<QString>& value)
{
    return value ? QueryValue(*value) : QueryValue{};
}
} // namespace

void PurchasedIpController::setCountry(const std::optional<CountryEntry>& entry)
{
    if (_country == entry)
        return;
    _country = entry;
    emit countryChanged();
}

void PurchasedIpController::setSearchIp(const QString& text)
{
    if (_searchIp == text)
        return;
    _searchIp = text;
    emit searchIpChanged();
}

QCoro::Task<bool> PurchasedIpController::getTable()
{
    // The query is complete before the wait, so a filter changed during the request affects the
    // next load only.
    QueryParams query = kindQuery();
    query.append({QStringLiteral("country"), optionalText(_country ? _country->country : std::nullopt)});
    query.append({QStringLiteral("region"), optionalText(_country ? _country->region : std::nullopt)});
    query.append({QStringLiteral("ip"), _searchIp});
    const ApiResponse response = co_await api.get(QStringLiteral("/client/purchasedIp/list"), std::move(query));
    // The status is checked first, and a body that is not an array counts as a failure too.
    if (!ExResponse::isOk(response) || !response.data->isArray())
        co_return false;
    QList<IpData> rows;
    for (const QJsonValue& element : response.data->toArray())
        rows.append(IpData::fromJson(element.toObject()));
    if (rows != _ipList) {
        _ipList = std::move(rows);
        emit ipListChanged();
    }
    co_return true;
}

QCoro::Task<bool> PurchasedIpController::getCountries()
{
    // The chosen entry may be missing from the new list, so the choice is dropped first. The rows
    // are not loaded again for it.
    setCountry(std::nullopt);
    QList<CountryEntry> entries;
    for (const IpData& row : _ipList) {
        CountryEntry entry{row.addressStr.value_or(QString()), row.country, row.region};
        // Entries are equal only if text, country and region all match: rows A, B, A give A, B.
        if (!entries.contains(entry))
            entries.append(entry);
    }
    if (entries != _countryList) {
        _countryList = std::move(entries);
        emit countryListChanged();
    }
    co_return true;
}

QCoro::Task<bool> PurchasedIpController::getViewData()
{
    const bool loaded = co_await getTable();
    if (!loaded)
        co_return false;
    const bool listed = co_await getCountries();
    co_return listed;
}

void PurchasedIpController::resetFilters()
{
    setCountry(std::nullopt);
    setSearchIp(QString());
}

void PurchasedIpController::resetViewData()
{
    if (!_countryList.isEmpty()) {
        _countryList.clear();
        emit countryListChanged();
    }
    resetFilters();
    if (!_ipList.isEmpty()) {
        _ipList.clear();
        emit ipListChanged();
    }
}

QCoro::Task<bool> PurchasedIpController::reloadViewData()
{
    // Cleared before the load, because getTable reads the filters for its query.
    resetFilters();
    const bool loaded = co_await getViewData();
    co_return loaded;
}
