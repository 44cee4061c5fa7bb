/*
 * Holds the state behind the dynamic line form and turns it into a gateway login. The load
 * coroutines fill the lists and publish them through change signals, and the setters store a
 * choice and signal when it differs. The choices depend on each other in order: getRegions reads
 * the chosen country, and getCities looks the chosen region up in the list getRegions left behind;
 * the setters start neither load. connect() joins the current choices into a user name and passes
 * the finished line to the connection service. onInit has to run once before use, since it adds
 * the random entries and starts the traffic timer.
 */
#include "DynamicResidentController.h"

#include "base/DetachedTask.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "presenter/LoginPresenter.h"
#include "service/AccelerateService.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace
{

// Takes the text by value because QString::remove edits in place, and the stored choice must keep
// its spaces for display and lookup.
QString withoutSpaces(QString text)
{
    return text.remove(QChar(u' '));
}

// The region or city value: none without a choice, empty for the random entry, else without spaces.
std::optional<QString> placeValue(const std::optional<QString>& chosen)
{
    // No choice and the random entry come out differently, as nullopt and as an empty string, but
    // join() drops both, so neither leaves a segment in the user name.
    if (!chosen)
        return std::nullopt;
    if (*chosen == QString::fromUtf8(DynamicResidentController::randomName))
        return QString();
    return withoutSpaces(*chosen);
}

} // namespace

DynamicResidentController::DynamicResidentController(ApiClient& api,
                                                     const DeploymentSettings& settings,
                                                     Sources sources)
    : api(api), settings(settings), sources(std::move(sources))
{
}

void DynamicResidentController::onInit()
{
    insertRandomEntries();
    _createTimer();
}

void DynamicResidentController::insertRandomEntries()
{
    // Prepends without looking for an entry already there, so the lists must be empty on entry; a
    // second call without clearing would show the random entry twice. Its empty code and empty
    // city list are what make the random choice add nothing later on.
    _countryList.prepend({QString::fromUtf8(randomName), QString()});
    _regionList.prepend({QString::fromUtf8(randomName), {}});
    _cityList.prepend(QString::fromUtf8(randomName));
    emit countriesChanged();
    emit regionsChanged();
    emit citiesChanged();
}

void DynamicResidentController::_createTimer()
{
    // The controller is the timer's parent and deletes it.
    _timer = new QTimer(this);
    // Qualified because this class's own connect() coroutine hides QObject::connect.
    QObject::connect(_timer, &QTimer::timeout, this,
                     [this] { launch(getTodayUsedFlow(), QStringLiteral("refreshing today's traffic")); });
    // 60 * 1000 ms is one minute. The first refresh comes after a full minute, not at once.
    _timer->start(60 * 1000);
}

void DynamicResidentController::setCountry(const std::optional<Country>& value)
{
    // An equal value returns before the signal, so a control that writes back what it was just
    // shown does not start a loop. The other setters follow the same rule.
    if (_country == value)
        return;
    _country = value;
    emit countriesChanged();
}

void DynamicResidentController::setRegion(const std::optional<Region>& value)
{
    if (_region == value)
        return;
    _region = value;
    emit regionsChanged();
}

void DynamicResidentController::setCity(const std::optional<QString>& value)
{
    if (_city == value)
        return;
    _city = value;
    emit citiesChanged();
}

void DynamicResidentController::setPackageType(const std::optional<PackageType>& value)
{
    if (_packageType == value)
        return;
    _packageType = value;
    emit packageTypesChanged();
}

void DynamicResidentController::setAccount(const std::optional<Account>& value)
{
    if (_account == value)
        return;
    _account = value;
    emit accountsChanged();
}

void DynamicResidentController::setIsSticky(bool sticky)
{
    if (_isSticky == sticky)
        return;
    _isSticky = sticky;
    emit sessionChanged();
}

// The change hook: the input shows every new value.
void DynamicResidentController::setIpTime(int minutes)
{
    if (_ipTime == minutes)
        return;
    _ipTime = minutes;
    // Written straight into the member so that the number and its text go out with a single
    // sessionChanged.
    _ipTimeInput = QString::number(minutes);
    emit sessionChanged();
}

void DynamicResidentController::setIpTimeInput(const QString& text)
{
    if (_ipTimeInput == text)
        return;
    _ipTimeInput = text;
    emit sessionChanged();
}

// The focus hook: typed minutes apply now, clamped to 3..30; text that is no number counts as 0. Digits
// too many for an int are a number above the bound all the same.
void DynamicResidentController::ipTimeFocusLost()
{
    bool number = false;
    // toInt also fails on a number too large for an int, so the digit check below tells the two
    // failures apart: "99999999999" becomes 30, while "abc" or an empty input becomes 0 and is
    // then raised to 3.
    int minutes = _ipTimeInput.toInt(&number);
    if (!number) {
        const bool digits =
            !_ipTimeInput.isEmpty() &&
            std::all_of(_ipTimeInput.cbegin(), _ipTimeInput.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        minutes = digits ? 30 : 0;
    }
    const int clamped = std::clamp(minutes, 3, 30);
    setIpTime(clamped);
    // Needed when the clamped value equals the stored one: with 30 stored and "45" typed,
    // setIpTime(30) returns early, and without this line the input would keep showing 45.
    setIpTimeInput(QString::number(clamped));
}

QCoro::Task<bool> DynamicResidentController::getViewData()
{
    // QCoro tasks start running when they are called, so all four loads are under way before the
    // first co_await. Each one is awaited before the results are combined, so a failed load does
    // not cut the others short.
    QCoro::Task<bool> flow = getTodayUsedFlow();
    QCoro::Task<bool> countries = getCountries();
    QCoro::Task<> packages = getPackageTypes();
    QCoro::Task<bool> accounts = getAccounts();
    const bool flowLoaded = co_await std::move(flow);
    const bool countriesLoaded = co_await std::move(countries);
    co_await std::move(packages);
    const bool accountsLoaded = co_await std::move(accounts);
    co_return flowLoaded && countriesLoaded && accountsLoaded;
}

QCoro::Task<bool> DynamicResidentController::getTodayUsedFlow()
{
    const ApiResponse response = co_await api.get(QStringLiteral("/client/index/used"));
    // A failed refresh returns before _flowList is touched, so the last points stay.
    if (!ExResponse::isOk(response) || !response.data->isArray())
        co_return false;
    QList<FlowPoint> points;
    for (const QJsonValue& element : response.data->toArray()) {
        const QJsonObject point = element.toObject();
        // Two divisions by 1024 turn bytes into the megabytes that FlowPoint holds: 5242880
        // becomes 5. A missing or mistyped field reads as 0.
        points.append({point.value(QLatin1String("time")).toInt(),
                       point.value(QLatin1String("traffic")).toDouble() / 1024 / 1024});
    }
    _flowList = std::move(points);
    emit flowListChanged();
    co_return true;
}

QCoro::Task<bool> DynamicResidentController::getCountries()
{
    // The old list and choice go before the request, so nothing stale can be picked while it runs.
    // After a failed load not even the random entry is there.
    _countryList.clear();
    _country.reset();
    emit countriesChanged();
    QueryParams query{{QStringLiteral("hasRegion"), false}};
    const ApiResponse response = co_await api.get(QStringLiteral("/client/region/flowMeal"), std::move(query));
    if (!ExResponse::isOk(response) || !response.data->isArray())
        co_return false;
    QList<Country> countries;
    for (const QJsonValue& element : response.data->toArray()) {
        const QJsonValue name = element.toObject().value(QLatin1String("name"));
        const QJsonValue code = element.toObject().value(QLatin1String("code"));
        // An element without both texts fails the load; the list stays empty.
        if (!name.isString() || !code.isString())
            co_return false;
        countries.append({name.toString(), code.toString()});
    }
    countries.prepend({QString::fromUtf8(randomName), QString()});
    _countryList = std::move(countries);
    emit countriesChanged();
    co_return true;
}

QCoro::Task<> DynamicResidentController::getPackageTypes()
{
    // A fixed list, with no request behind it. The empty value of the first type adds no segment
    // to the user name; the second adds tl-2.
    _packageTypeList = {{QStringLiteral("普通动态套餐"), QString()}, {QStringLiteral("长效动态套餐"), QStringLiteral("2")}};
    _packageType = _packageTypeList.first();
    _packageTypeDisabled = false;
    emit packageTypesChanged();
    co_return;
}

QCoro::Task<bool> DynamicResidentController::getAccounts()
{
    JsonFields body{{QStringLiteral("ipType"), 1}};
    QueryParams noQuery;
    const ApiResponse response =
        co_await api.get(QStringLiteral("/client/subAccount/list"), std::move(noQuery), std::move(body));
    if (!ExResponse::isOk(response) || !response.data->isArray())
        co_return false;
    QList<Account> accounts;
    for (const QJsonValue& element : response.data->toArray()) {
        const QJsonObject sub = element.toObject();
        const QJsonValue authAccount = sub.value(QLatin1String("authAccount"));
        const QJsonValue authPassword = sub.value(QLatin1String("authPassword"));
        if (!authAccount.isString() || !authPassword.isString())
            co_return false;
        // Only a JSON true marks the main account; 1 or "true" does not. The mark goes into the
        // label alone, so authAccount stays fit for the user name.
        const bool main = sub.value(QLatin1String("mainFlag")) == QJsonValue(true);
        accounts.append({authAccount.toString() + (main ? QStringLiteral(" (主账号)") : QString()),
                         authAccount.toString(), authPassword.toString()});
    }
    _accountList = accounts;
    // An empty answer still replaces the list and signals, but it counts as a failed load and does
    // not enable the control.
    if (accounts.isEmpty()) {
        emit accountsChanged();
        co_return false;
    }
    // Each successful load selects the first account, replacing any earlier choice.
    _account = accounts.first();
    _accountDisabled = false;
    emit accountsChanged();
    co_return true;
}

QCoro::Task<bool> DynamicResidentController::getRegions()
{
    _regionList.clear();
    _region.reset();
    // Cities belong to a region, so they fall back to the random entry alone as soon as the
    // regions are dropped.
    _cityList = {QString::fromUtf8(randomName)};
    _city.reset();
    emit regionsChanged();
    emit citiesChanged();
    // The countryCode key is sent even when no country is chosen, then with a default QueryValue.
    QueryParams query{{QStringLiteral("countryCode"), _country ? QueryValue(_country->code) : QueryValue{}},
                      {QStringLiteral("hasRegion"), true}};
    const ApiResponse response = co_await api.get(QStringLiteral("/client/region/flowMeal"), std::move(query));
    if (!ExResponse::isOk(response) || !response.data->isArray() || response.data->toArray().isEmpty())
        co_return false;
    // Only the first element is read, as the request is for a single country.
    const RegionCity first = RegionCity::fromJson(response.data->toArray().first().toObject());
    QList<Region> regions;
    for (const Regions& entry : first.regions.value_or(QList<Regions>{})) {
        // One entry without a name fails the whole load, while missing cities just give an empty
        // list.
        if (!entry.region)
            co_return false;
        regions.append({*entry.region, entry.city.value_or(QStringList{})});
    }
    regions.prepend({QString::fromUtf8(randomName), {}});
    _regionList = std::move(regions);
    emit regionsChanged();
    co_return true;
}

// Makes no request: the cities came with the regions, so getRegions must have filled _regionList
// and a region must be chosen first. The random region holds no cities and yields the random entry
// alone. With no region, or one that is no longer in the list, the city list stays empty and the
// result is false.
QCoro::Task<bool> DynamicResidentController::getCities()
{
    _cityList.clear();
    _city.reset();
    emit citiesChanged();
    if (!_region)
        co_return false;
    const auto found = std::find_if(_regionList.cbegin(), _regionList.cend(),
                                    [this](const Region& entry) { return entry.name == _region->name; });
    if (found == _regionList.cend())
        co_return false;
    _cityList = found->cities;
    _cityList.prepend(QString::fromUtf8(randomName));
    emit citiesChanged();
    co_return true;
}

std::optional<QString> DynamicResidentController::join(const QString& key, const std::optional<QString>& value)
{
    if (!value || value->isEmpty())
        return std::nullopt;
    return key + QLatin1Char('-') + *value;
}

// Segments keep this fixed order, and an absent one disappears together with its separator.
// Account abc, country code US, region "New York", a random city, no sticky session and type value
// 2 give customer-abc-country-US-region-NewYork-tl-2.
QString DynamicResidentController::userName() const
{
    const std::optional<QString> segments[] = {
        join(QStringLiteral("customer"), _account ? std::optional<QString>(_account->authAccount) : std::nullopt),
        join(QStringLiteral("country"), _country ? std::optional<QString>(_country->code) : std::nullopt),
        join(QStringLiteral("region"), placeValue(_region ? std::optional<QString>(_region->name) : std::nullopt)),
        join(QStringLiteral("city"), placeValue(_city)),
        join(QStringLiteral("session"),
             _isSticky ? std::optional<QString>(QLatin1String(stickySession)) : std::nullopt),
        join(QStringLiteral("time"), _isSticky ? std::optional<QString>(QString::number(_ipTime)) : std::nullopt),
        join(QStringLiteral("tl"), _packageType ? std::optional<QString>(_packageType->value) : std::nullopt),
    };
    QStringList present;
    for (const auto& segment : segments) {
        if (segment)
            present.append(*segment);
    }
    return present.join(QLatin1Char('-'));
}

QCoro::Task<> DynamicResidentController::connect()
{
    // Past this check _account is known to be set, which the dereference for the password below
    // relies on. Otherwise the user is sent to the login and no line is built.
    if (!sources.signedIn() || !_account) {
        co_await gotoLogin();
        co_return;
    }
    AccelerateService& service = sources.accelerate();
    // Set before the connect call, so the service already holds the line kind when it starts.
    service.isDynamicLine = true;
    AccEntity line{
        settings.gatewayHost, settings.gatewayPort, userName(), _account->authPassword, QString(), std::nullopt};
    co_await service.connect(std::move(line), 0);
}

void DynamicResidentController::resetViewData()
{
    // Leaves 24 zero points, hours 0 to 23, so the list still covers a full day instead of being
    // empty.
    _flowList.clear();
    for (int hour = 0; hour < 24; ++hour)
        _flowList.append({hour, 0.0});
    _countryList.clear();
    _regionList.clear();
    _cityList.clear();
    _packageTypeList.clear();
    _accountList.clear();
    _country.reset();
    _region.reset();
    _city.reset();
    _packageType.reset();
    _account.reset();
    _packageTypeDisabled = true;
    _accountDisabled = true;
    _isSticky = false;
    _ipTime = 30;
    _ipTimeInput = QStringLiteral("30");
    emit flowListChanged();
    emit packageTypesChanged();
    emit accountsChanged();
    emit sessionChanged();
    // Comes last because it prepends to the lists cleared above. It also sends the country, region
    // and city signals, which is why they are not emitted here.
    insertRandomEntries();
}
