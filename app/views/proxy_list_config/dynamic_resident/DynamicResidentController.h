#pragma once

#include "model/RegionCity.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

class AccelerateService;
class ApiClient;
class DeploymentSettings;

// The dynamic-residential line builder: what the user chooses from (countries, regions, cities, package
// types, sub-accounts), the choice with the session type and sticky time, today's traffic, and turning
// the choice into the gateway user name on connect.
class DynamicResidentController : public QObject
{
    Q_OBJECT

public:
    struct FlowPoint
    {
        int hour = 0;
        double used = 0; // megabytes
        friend bool operator==(const FlowPoint&, const FlowPoint&) = default;
    };
    struct Country
    {
        QString name;
        QString code;
        friend bool operator==(const Country&, const Country&) = default;
    };
    struct Region
    {
        QString name;
        QStringList cities;
        friend bool operator==(const Region&, const Region&) = default;
    };
    struct PackageType
    {
        QString label;
        QString value;
        friend bool operator==(const PackageType&, const PackageType&) = default;
    };
    struct Account
    {
        QString label;
        QString authAccount;
        QString authPassword;
        friend bool operator==(const Account&, const Account&) = default;
    };

    static constexpr auto randomName = "随机";
    static constexpr auto stickySession = "mk3vd82wr";

    // What the controller reads from the services, each asked at its use.
    struct Sources
    {
        // Whether a session is signed in.
        std::function<bool()> signedIn;
        std::function<AccelerateService&()> accelerate;
    };

    // The gateway's host and port come from `settings`.
    DynamicResidentController(ApiClient& api, const DeploymentSettings& settings, Sources sources);

    // The registry's instance (see RegistryLookups.cpp): for the top and tests; lower layers are given it.
    static DynamicResidentController& to();

    // The random entries, the minutes hooks and the traffic timer; nothing is loaded yet.
    void onInit();

    const QList<FlowPoint>& flowList() const { return _flowList; }
    const QList<Country>& countryList() const { return _countryList; }
    const std::optional<Country>& country() const { return _country; }
    void setCountry(const std::optional<Country>& value);
    const QList<Region>& regionList() const { return _regionList; }
    const std::optional<Region>& region() const { return _region; }
    void setRegion(const std::optional<Region>& value);
    const QStringList& cityList() const { return _cityList; }
    const std::optional<QString>& city() const { return _city; }
    void setCity(const std::optional<QString>& value);
    const QList<PackageType>& packageTypeList() const { return _packageTypeList; }
    const std::optional<PackageType>& packageType() const { return _packageType; }
    void setPackageType(const std::optional<PackageType>& value);
    bool packageTypeDisabled() const { return _packageTypeDisabled; }
    const QList<Account>& accountList() const { return _accountList; }
    const std::optional<Account>& account() const { return _account; }
    void setAccount(const std::optional<Account>& value);
    bool accountDisabled() const { return _accountDisabled; }
    bool isSticky() const { return _isSticky; }
    void setIsSticky(bool sticky);
    int ipTime() const { return _ipTime; }
    void setIpTime(int minutes);
    // The minutes input's text; typed minutes apply when the input loses focus.
    const QString& ipTimeInput() const { return _ipTimeInput; }
    void setIpTimeInput(const QString& text);
    void ipTimeFocusLost();

    QCoro::Task<bool> getViewData();
    QCoro::Task<bool> getTodayUsedFlow();
    QCoro::Task<bool> getCountries();
    QCoro::Task<> getPackageTypes();
    QCoro::Task<bool> getAccounts();
    QCoro::Task<bool> getRegions();
    QCoro::Task<bool> getCities();
    // Builds the line from the choice and hands it to the connection service.
    QCoro::Task<> connect();
    // key + "-" + value when value is present and not empty.
    static std::optional<QString> join(const QString& key, const std::optional<QString>& value);
    // The gateway user name of the current choice.
    QString userName() const;
    void resetViewData();

signals:
    void flowListChanged();
    void countriesChanged();
    void regionsChanged();
    void citiesChanged();
    void packageTypesChanged();
    void accountsChanged();
    void sessionChanged();

private:
    void _createTimer();

    ApiClient& api;
    const DeploymentSettings& settings;
    Sources sources;
    void insertRandomEntries();

    QList<FlowPoint> _flowList;
    QList<Country> _countryList;
    std::optional<Country> _country;
    QList<Region> _regionList;
    std::optional<Region> _region;
    QStringList _cityList;
    std::optional<QString> _city;
    QList<PackageType> _packageTypeList;
    std::optional<PackageType> _packageType;
    bool _packageTypeDisabled = true;
    QList<Account> _accountList;
    std::optional<Account> _account;
    bool _accountDisabled = true;
    bool _isSticky = true;
    int _ipTime = 30;
    QString _ipTimeInput = QStringLiteral("30");
    QTimer* _timer = nullptr;
};
