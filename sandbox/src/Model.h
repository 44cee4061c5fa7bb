#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <map>

// The service's records as the sandbox keeps them in memory. Every start begins from the seed file.
namespace sandbox
{

struct Region
{
    QString name;
    QStringList cities;
};

struct Country
{
    QString code;
    QString name;
    QString continent;
    QList<Region> regions;
};

struct SubAccount
{
    QString authAccount;
    QString authPassword; // handed to the customer by the API, so it is kept as it is
    bool mainFlag = false;
    int ipType = 1;
};

// Product codes of a purchased IP ("type"): 3 data center; 4, 5 and 6 static residential.
inline constexpr int dataCenterType = 3;
inline bool isStaticResidentialType(int type)
{
    return type >= 4 && type <= 6;
}

struct PurchasedIp
{
    qint64 cbiId = 0;
    QString ip;
    int port = 0;
    QString account;
    QString password;
    QString addressStr;
    QString addressStrEnglish;
    QString addressStrTraditional;
    QString country;
    QString region;
    int type = 4;
    QDateTime expiresAt;
    qint64 grantedConnections = 0; // connections its listener let in

    bool expired(const QDateTime& now) const { return expiresAt <= now; }
};

using HourlyBytes = std::array<qint64, 24>;

struct Account
{
    QString username; // a phone number
    QString passwordHash;
    bool realName = false;
    bool riskRegion = false;
    bool whiteIp = false;
    qint64 remainingBytes = 0;
    QList<SubAccount> subAccounts;
    QList<PurchasedIp> ips;
    std::map<QDate, HourlyBytes> traffic; // bytes relayed per local day and hour
    QString lastGatewayUser;              // the user name of the gateway's last granted connection
};

struct Release
{
    QString version;
    bool forceUpdate = false;
    QString updateContent;
    QString updateUrl;
};

struct CarouselItem
{
    QString picture; // a picture the sandbox serves under /static/carousel/
    QString url;
};

struct Seed
{
    QList<Country> countries;
    QList<Account> accounts;
    QMap<QString, Release> releases; // by channel code
    QList<CarouselItem> carousel;
    qint64 newAccountBytes = 0; // the trial traffic of a fresh registration
};

} // namespace sandbox
