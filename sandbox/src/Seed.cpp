/*
 * Turns the seed's JSON text into the data that the service starts with. One Reader is handed down
 * from parseSeed through readCountry, readAccount and readIp, and every check reports to it
 * together with the path of the field. A fault does not stop the reading: the typed getters hand
 * back an empty or zero value and the functions carry on, so none of them needs an early return.
 * At the end parseSeed looks at the Reader once and drops the whole result if a fault was noted.
 * Times are worked out from a single moment taken at the start.
 */
#include "Seed.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace sandbox
{
namespace
{

// Binary gigabytes, 1073741824 bytes: a seed value of 0.5 becomes 536870912.
constexpr qint64 gigabyte = 1024LL * 1024 * 1024;

// Field readers that remember the first fault with the path of the field.
class Reader
{
public:
    // Empty means no fault so far. fail() puts at least ": " into it, so ok() can rely on that.
    QString error;

    bool ok() const { return error.isEmpty(); }

    // Keeps the first fault and drops later ones, because one wrong value causes others. If
    // seed.countries[0] is a number, "expected an object" is reported, and the missing code and
    // name that follow from it are not.
    void fail(const QString& path, const QString& what)
    {
        if (error.isEmpty())
            error = path + ": " + what;
    }

    // With required false, a missing key gives an empty string. A key that is present with another
    // type, null included, is still a fault.
    QString text(const QJsonObject& object, const QString& key, const QString& path, bool required = true)
    {
        const QJsonValue value = object.value(key);
        if (value.isUndefined() && !required)
            return {};
        if (!value.isString())
            fail(path + "." + key, "expected a string");
        return value.toString();
    }

    // A missing flag means false and is no fault, so a seed needs to name just the flags that are
    // set.
    bool flag(const QJsonObject& object, const QString& key, const QString& path)
    {
        const QJsonValue value = object.value(key);
        if (value.isUndefined())
            return false;
        if (!value.isBool())
            fail(path + "." + key, "expected true or false");
        return value.toBool();
    }

    // There is no default: a missing key is not a number either, so it is reported like a wrong
    // type, and 0 is returned.
    double number(const QJsonObject& object, const QString& key, const QString& path)
    {
        const QJsonValue value = object.value(key);
        if (!value.isDouble())
            fail(path + "." + key, "expected a number");
        return value.toDouble();
    }

    // A missing list counts as an empty one. The elements are not looked at here; that is up to
    // the caller.
    QJsonArray list(const QJsonObject& object, const QString& key, const QString& path)
    {
        const QJsonValue value = object.value(key);
        if (value.isUndefined())
            return {};
        if (!value.isArray())
            fail(path + "." + key, "expected a list");
        return value.toArray();
    }

    // Takes the value rather than a key, so it serves list elements and members alike. After a
    // fault the caller gets an empty object and can go on reading.
    QJsonObject object(const QJsonValue& value, const QString& path)
    {
        if (!value.isObject())
            fail(path, "expected an object");
        return value.toObject();
    }
};

// Gateway user names join segments with "-", so a sub-account name must not contain one.
const QRegularExpression authAccountPattern(QStringLiteral("^[A-Za-z0-9_]{1,32}$"));

Country readCountry(Reader& reader, const QJsonValue& value, const QString& path)
{
    const QJsonObject object = reader.object(value, path);
    // Braced initialisers run from left to right, so with several bad fields the code is reported
    // before the name. The continent is the one text field here that may be missing.
    Country country{reader.text(object, "code", path), reader.text(object, "name", path),
                    reader.text(object, "continent", path, false), {}};
    const QJsonArray regions = reader.list(object, "regions", path);
    for (qsizetype i = 0; i < regions.size(); ++i) {
        // Gives paths such as seed.countries[2].regions[0], counted from zero as in the JSON.
        const QString regionPath = QStringLiteral("%1.regions[%2]").arg(path).arg(i);
        const QJsonObject regionObject = reader.object(regions.at(i), regionPath);
        Region region{reader.text(regionObject, "region", regionPath), {}};
        for (const QJsonValue& city : reader.list(regionObject, "city", regionPath)) {
            if (!city.isString())
                reader.fail(regionPath + ".city", "expected strings");
            region.cities.append(city.toString());
        }
        country.regions.append(region);
    }
    return country;
}

// Every field is required. `now` comes from parseSeed, so all expiries of one seed count from the
// same moment.
PurchasedIp readIp(Reader& reader, const QJsonValue& value, const QString& path, const QDateTime& now)
{
    const QJsonObject object = reader.object(value, path);
    PurchasedIp ip;
    ip.cbiId = static_cast<qint64>(reader.number(object, "cbiId", path));
    ip.ip = reader.text(object, "ip", path);
    ip.port = static_cast<int>(reader.number(object, "port", path));
    ip.account = reader.text(object, "account", path);
    ip.password = reader.text(object, "password", path);
    ip.addressStr = reader.text(object, "addressStr", path);
    ip.addressStrEnglish = reader.text(object, "addressStrEnglish", path);
    ip.addressStrTraditional = reader.text(object, "addressStrTraditional", path);
    ip.country = reader.text(object, "country", path);
    ip.region = reader.text(object, "region", path);
    ip.type = static_cast<int>(reader.number(object, "type", path));
    // The product is taken before the cast, so fractions of a day count: 0.5 becomes 43200
    // seconds. A negative number gives an IP that has already expired.
    ip.expiresAt = now.addSecs(static_cast<qint64>(reader.number(object, "expiresInDays", path) * 86400));
    if (ip.type != dataCenterType && !isStaticResidentialType(ip.type))
        reader.fail(path + ".type", "expected 3 (data center) or 4, 5, 6 (static residential)");
    // 0 passes this check.
    if (ip.port < 0 || ip.port > 65535)
        reader.fail(path + ".port", "expected a port number");
    // main() may later swap the first three numbers for those of a test network; the last one is
    // kept.
    if (!ip.ip.startsWith("127."))
        reader.fail(path + ".ip", "expected a loopback address");
    return ip;
}

Account readAccount(Reader& reader, const QJsonValue& value, const QString& path, const QDateTime& now)
{
    const QJsonObject object = reader.object(value, path);
    Account account;
    account.username = reader.text(object, "username", path);
    account.passwordHash = reader.text(object, "passwordHash", path);
    account.realName = reader.flag(object, "realName", path);
    account.riskRegion = reader.flag(object, "riskRegion", path);
    account.whiteIp = reader.flag(object, "whiteIp", path);
    // Multiplied as a double first, so that part of a gigabyte is not lost in the cast.
    account.remainingBytes = static_cast<qint64>(reader.number(object, "remainingGb", path) * gigabyte);

    const QJsonArray subAccounts = reader.list(object, "subAccounts", path);
    for (qsizetype i = 0; i < subAccounts.size(); ++i) {
        const QString subPath = QStringLiteral("%1.subAccounts[%2]").arg(path).arg(i);
        const QJsonObject sub = reader.object(subAccounts.at(i), subPath);
        SubAccount entry{reader.text(sub, "authAccount", subPath), reader.text(sub, "authPassword", subPath),
                         reader.flag(sub, "mainFlag", subPath), 1};
        // An absent name also fails this pattern, but "expected a string" was noted first and is
        // what gets reported.
        if (!authAccountPattern.match(entry.authAccount).hasMatch())
            reader.fail(subPath + ".authAccount", "letters, digits and '_' only");
        account.subAccounts.append(entry);
    }

    const QJsonArray ips = reader.list(object, "ips", path);
    for (qsizetype i = 0; i < ips.size(); ++i)
        account.ips.append(readIp(reader, ips.at(i), QStringLiteral("%1.ips[%2]").arg(path).arg(i), now));

    const QJsonArray usedToday = reader.list(object, "usedToday", path);
    // Without any counts the account gets no entry for today at all, rather than 24 zeros.
    if (!usedToday.isEmpty()) {
        HourlyBytes hours{};
        if (usedToday.size() != 24)
            reader.fail(path + ".usedToday", "expected 24 hourly byte counts");
        // The wrong size noted above does not end the function, so the bound of 24 keeps a longer
        // list from writing past the array.
        for (qsizetype hour = 0; hour < usedToday.size() && hour < 24; ++hour)
            hours[static_cast<size_t>(hour)] = static_cast<qint64>(usedToday.at(hour).toDouble());
        // The local date, not the UTC one, because ServiceState::bill files traffic under local
        // dates and hours.
        account.traffic[now.toLocalTime().date()] = hours;
    }
    return account;
}

} // namespace

std::optional<Seed> parseSeed(const QByteArray& json, const QString& origin, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    Reader reader;
    // Reading goes on with an empty object after a syntax error. Its missing fields would be
    // faults too, but this one came first and is kept.
    if (parseError.error != QJsonParseError::NoError)
        reader.fail("seed", parseError.errorString());
    const QJsonObject root = reader.object(document.object(), "seed");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto link = [&origin](QString text) { return text.replace("{origin}", origin); };

    Seed seed;
    seed.newAccountBytes = static_cast<qint64>(reader.number(root, "newAccountGb", "seed") * gigabyte);
    const QJsonArray countries = reader.list(root, "countries", "seed");
    for (qsizetype i = 0; i < countries.size(); ++i)
        seed.countries.append(readCountry(reader, countries.at(i), QStringLiteral("seed.countries[%1]").arg(i)));
    const QJsonArray accounts = reader.list(root, "accounts", "seed");
    for (qsizetype i = 0; i < accounts.size(); ++i)
        seed.accounts.append(readAccount(reader, accounts.at(i), QStringLiteral("seed.accounts[%1]").arg(i), now));

    // Unlike the lists, this object must be present, though it may be empty. Its keys are the
    // channel names that ServiceState::release looks up.
    const QJsonObject releases = reader.object(root.value("releases"), "seed.releases");
    for (auto it = releases.begin(); it != releases.end(); ++it) {
        const QString path = "seed.releases." + it.key();
        const QJsonObject object = reader.object(it.value(), path);
        seed.releases.insert(it.key(), Release{reader.text(object, "version", path),
                                               reader.flag(object, "forceUpdate", path),
                                               reader.text(object, "updateContent", path),
                                               link(reader.text(object, "updateUrl", path))});
    }
    const QJsonArray carousel = reader.list(root, "carousel", "seed");
    for (qsizetype i = 0; i < carousel.size(); ++i) {
        const QString path = QStringLiteral("seed.carousel[%1]").arg(i);
        const QJsonObject object = reader.object(carousel.at(i), path);
        seed.carousel.append(CarouselItem{reader.text(object, "picture", path), link(reader.text(object, "url", path))});
    }

    // All or nothing: a seed with a single fault is not returned in part. `error` may be null, as
    // in the reset callback in main().
    if (!reader.ok()) {
        if (error)
            *error = reader.error;
        return std::nullopt;
    }
    return seed;
}

} // namespace sandbox
