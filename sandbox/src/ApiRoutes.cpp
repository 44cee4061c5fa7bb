/*
 * Maps the client's HTTP calls onto one shared ServiceState and turns the results into replies.
 * installApiRoutes binds each path to a small handler; account paths are wrapped by signedIn,
 * which resolves the request's token to a user name and then to an Account, and answers 401 when
 * either step yields nothing. Handlers read their inputs first, refuse bad ones with a status and
 * a message, and then build the answer from the Account or the state. The installed handlers hold
 * a reference to the state, so it must outlive the HttpService that keeps them.
 */
#include "ApiRoutes.h"

#include "Output.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

namespace sandbox
{
namespace
{

using Method = QHttpServerRequest::Method;
// Binary gigabyte, 1073741824 bytes; a double so that the division in available keeps its
// fraction.
constexpr double gigabyte = 1024.0 * 1024.0 * 1024.0;

// The one 401 reply, used by signedIn for a missing session and for a session whose account is not
// found.
HttpReply notSignedIn()
{
    return refusal(401, QStringLiteral("未登录或登录已过期，请重新登录"));
}

// Account endpoints answer only for a live session; the handler gets the session's account.
HttpService::Handler signedIn(ServiceState& state, std::function<HttpReply(const HttpRequest&, const Account&)> handler)
{
    // The state is captured by reference and the handler is moved into the closure, since the
    // route calls it long after signedIn has returned. The Account handed over lives in this
    // call's local optional, so a handler must not keep a reference to it.
    return [&state, handler = std::move(handler)](const HttpRequest& request) {
        const std::optional<QString> username = state.sessionUser(request.token);
        const std::optional<Account> account = username ? state.account(*username) : std::nullopt;
        return account ? handler(request, *account) : notSignedIn();
    };
}

// The session of a sign-in, or its refusal.
HttpReply signInReply(const SignIn& signIn)
{
    // The refusal is tested first, so a token goes out only for a sign-in that was not refused.
    // Both login and registerAccount answer through here, which gives them the same reply shape.
    if (signIn.refusal)
        return refusal(signIn.refusal->status, signIn.refusal->message);
    return success(QJsonObject{{"token", signIn.token}, {"username", signIn.username}});
}

// For operations with nothing to return: an empty optional means success and becomes a plain true,
// otherwise the refusal's own status and message are passed on.
HttpReply doneOrRefused(const std::optional<Refusal>& refused)
{
    return refused ? refusal(refused->status, refused->message) : success(true);
}

// Reads both fields before asking for a fault, so the body is judged once and the state is not
// touched when a field was bad. The other handlers with a JSON body follow the same order.
HttpReply login(ServiceState& state, const HttpRequest& request)
{
    JsonBody body(request.body);
    const QString username = body.text("username");
    const QString password = body.text("password");
    if (auto fault = body.fault())
        return *fault;
    return signInReply(state.login(username, password));
}

// A successful registration also signs the user in: the reply carries a token just as login's
// does.
HttpReply registerAccount(ServiceState& state, const HttpRequest& request)
{
    JsonBody body(request.body);
    const QString username = body.text("username");
    const QString password = body.text("password");
    const QString code = body.text("code");
    body.text("promotionLink"); // the distribution channel; required, not otherwise used
    if (auto fault = body.fault())
        return *fault;
    return signInReply(state.registerAccount(username, password, code));
}

HttpReply resetPassword(ServiceState& state, const HttpRequest& request)
{
    JsonBody body(request.body);
    const QString username = body.text("username");
    const QString newPwd = body.text("newPwd");
    const QString newPwdConfirm = body.text("newPwdConfirm");
    const qint64 type = body.integer("type");
    const QString code = body.text("code");
    if (auto fault = body.fault())
        return *fault;
    // Type 1 is the one kind of reset accepted here. The check comes after the fault check, so a
    // missing or malformed type is reported as a body fault and not as a wrong value.
    if (type != 1)
        return refusal(400, QStringLiteral("参数 type 无效"));
    // Both spellings of the new password go to the state, which has the say on whether they and
    // the code are acceptable.
    return doneOrRefused(state.resetPassword(username, newPwd, newPwdConfirm, code));
}

HttpReply sendCode(ServiceState& state, const HttpRequest& request)
{
    JsonBody body(request.body);
    const QString phone = body.text("phone");
    const qint64 templateCode = body.integer("templateCode");
    if (auto fault = body.fault())
        return *fault;
    // Checked as a 64-bit number before the cast to int below, so a huge value is refused instead
    // of being cut down to something that looks like 1 or 2.
    if (templateCode != 1 && templateCode != 2)
        return refusal(400, QStringLiteral("参数 templateCode 无效"));
    // The state hands the code back through this variable. It is printed after the refusal check,
    // so a refused request prints nothing, and the reply itself does not contain the code: whoever
    // runs the sandbox reads it from the output.
    QString code;
    if (const auto refused = state.sendCode(phone, static_cast<int>(templateCode), &code))
        return refusal(refused->status, refused->message);
    say(QStringLiteral("SMS to %1: %2").arg(phone, code));
    return success(true);
}

// The amount left of one product, as the text the client shows.
HttpReply available(const HttpRequest& request, const Account& account)
{
    // A missing parameter becomes an empty text, which matches none of the three kinds and ends in
    // the 400 at the bottom.
    const QString kind = request.queryValue("mealIpType").value_or(QString());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Counts the account's unexpired IPs whose type passes the given test. All are measured
    // against the same instant, taken once above, and the number is returned as text like the
    // traffic amount.
    const auto count = [&](const std::function<bool(int)>& ofType) {
        return QString::number(std::count_if(account.ips.cbegin(), account.ips.cend(), [&](const PurchasedIp& ip) {
            return ofType(ip.type) && !ip.expired(now);
        }));
    };
    // Kind 1 is traffic, in gigabytes with two decimals: 1610612736 remaining bytes divided by
    // 1073741824 give "1.50".
    if (kind == "1")
        return success(QString::number(static_cast<double>(account.remainingBytes) / gigabyte, 'f', 2));
    if (kind == "2")
        return success(count(isStaticResidentialType));
    if (kind == "3")
        return success(count([](int type) { return type == dataCenterType; }));
    return refusal(400, QStringLiteral("参数 mealIpType 须为 1、2 或 3"));
}

// Without an account (no session), 24 empty hours.
HttpReply usedToday(const Account* account)
{
    // The braces zero all hours, so a missing account and an account without an entry for today
    // both give 24 zeros. Today is the server's local date, so the chart starts anew at local
    // midnight.
    HourlyBytes today{};
    if (account) {
        const auto day = account->traffic.find(QDate::currentDate());
        if (day != account->traffic.end())
            today = day->second;
    }
    QJsonArray hours;
    for (int hour = 0; hour < 24; ++hour) {
        const qint64 bytes = today[static_cast<size_t>(hour)];
        // JSON numbers are doubles here, which hold byte counts exactly up to 2 to the power of
        // 53.
        hours.append(QJsonObject{{"time", hour}, {"traffic", static_cast<double>(bytes)}});
    }
    return success(hours);
}

// A server listening on IPv6 can see an IPv4 caller as an IPv4-mapped IPv6 address. The conversion
// succeeds for both plain and mapped IPv4, so such callers get the dotted form; a real IPv6
// address is returned as it is.
HttpReply callerAddress(const HttpRequest& request)
{
    bool mapped = false;
    const quint32 v4 = request.remote.toIPv4Address(&mapped);
    return success(mapped ? QHostAddress(v4).toString() : request.remote.toString());
}

// One country with its regions, each region carrying its list of city names; flowMeal uses it for
// the detailed answer only.
QJsonObject regionCity(const Country& country)
{
    QJsonArray regions;
    for (const Region& region : country.regions)
        regions.append(QJsonObject{{"region", region.name}, {"city", QJsonArray::fromStringList(region.cities)}});
    return QJsonObject{{"code", country.code}, {"name", country.name}, {"continent", country.continent},
                       {"regions", regions}};
}

HttpReply flowMeal(const ServiceState& state, const HttpRequest& request)
{
    const std::optional<QString> hasRegion = request.queryValue("hasRegion");
    // A missing parameter is an empty optional, which differs from both texts, so it is refused
    // along with values such as "1" or "TRUE".
    if (hasRegion != "true" && hasRegion != "false")
        return refusal(400, QStringLiteral("参数 hasRegion 须为 true 或 false"));
    const QList<Country> countries = state.countries();
    QJsonArray list;
    // Without regions the reply is a flat list of all countries and countryCode is not looked at.
    if (hasRegion == "false") {
        for (const Country& country : countries)
            list.append(QJsonObject{{"name", country.name}, {"code", country.code}});
        return success(list);
    }
    // Regions of one country; no country (or the "any country" choice) has none.
    const QString code = request.queryValue("countryCode").value_or(QString());
    // An unknown code is not an error: nothing matches and the list stays empty, the same as for
    // no code. The test for an empty code keeps a country with an empty code from matching a
    // request that named none.
    for (const Country& country : countries) {
        if (!code.isEmpty() && country.code == code)
            list.append(regionCity(country));
    }
    return success(list);
}

HttpReply subAccounts(const HttpRequest& request, const Account& account)
{
    // The filter is read from a JSON body although the route is a GET, so a client must send a
    // body with ipType; a query parameter of that name has no effect.
    JsonBody body(request.body);
    const qint64 ipType = body.integer("ipType");
    if (auto fault = body.fault())
        return *fault;
    QJsonArray list;
    for (const SubAccount& sub : account.subAccounts) {
        if (sub.ipType == ipType)
            list.append(QJsonObject{{"authAccount", sub.authAccount},
                                    {"authPassword", sub.authPassword},
                                    {"mainFlag", sub.mainFlag}});
    }
    return success(list);
}

QJsonObject ipData(const PurchasedIp& ip)
{
    // The id is sent as a double because that is how JSON numbers are stored; it stays exact up to
    // 2 to the power of 53.
    return QJsonObject{{"account", ip.account},
                       {"addressStr", ip.addressStr},
                       {"addressStrEnglish", ip.addressStrEnglish},
                       {"addressStrTraditional", ip.addressStrTraditional},
                       {"country", ip.country},
                       {"region", ip.region},
                       {"cbiId", static_cast<double>(ip.cbiId)},
                       {"ip", ip.ip},
                       {"password", ip.password},
                       {"port", ip.port},
                       {"type", ip.type}};
}

// Usable IPs of the account: static residential ones of every type unless "mealIpType" names one (or 3 for
// data center), narrowed by country and region codes and by part of the address. Empty filters are no filters.
HttpReply purchasedIps(const HttpRequest& request, const Account& account)
{
    const QString kind = request.queryValue("mealIpType").value_or(QString());
    bool numeric = false;
    const int type = kind.toInt(&numeric);
    // An empty kind skips the check and means all static residential types. Otherwise the text
    // must be a number and a known type: "abc" fails the conversion, and a number that is neither
    // the data center type nor a static residential one is refused as well.
    if (!kind.isEmpty() && (!numeric || (type != dataCenterType && !isStaticResidentialType(type))))
        return refusal(400, QStringLiteral("参数 mealIpType 无效"));
    const QString country = request.queryValue("country").value_or(QString());
    const QString region = request.queryValue("region").value_or(QString());
    const QString address = request.queryValue("ip").value_or(QString());
    const QDateTime now = QDateTime::currentDateTimeUtc();

    QJsonArray list;
    for (const PurchasedIp& ip : account.ips) {
        const bool kindMatches = kind.isEmpty() ? isStaticResidentialType(ip.type) : ip.type == type;
        // The address needs no test for empty, because every text contains the empty text. Country
        // and region must match exactly, while the address may match in any part.
        if (kindMatches && !ip.expired(now) && (country.isEmpty() || ip.country == country) &&
            (region.isEmpty() || ip.region == region) && ip.ip.contains(address))
            list.append(ipData(ip));
    }
    return success(list);
}

// Tells whether one purchased IP can still be used. A missing or non-numeric cbiId gives 400; an
// id that the account does not own gives false, the same answer as an expired one.
HttpReply checkStatus(const HttpRequest& request, const Account& account)
{
    bool numeric = false;
    const qint64 cbiId = request.queryValue("cbiId").value_or(QString()).toLongLong(&numeric);
    if (!numeric)
        return refusal(400, QStringLiteral("参数 cbiId 须为整数"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const bool usable = std::any_of(account.ips.cbegin(), account.ips.cend(),
                                    [&](const PurchasedIp& ip) { return ip.cbiId == cbiId && !ip.expired(now); });
    return success(usable);
}

// The links are absolute, built from the server's origin, and end in a path that picture serves:
// an item with picture "a" gives "/static/carousel/a.webp", which picture reads from the resource
// ":/carousel/a.webp". A new item therefore needs a resource of that name.
HttpReply carousel(const ServiceState& state, const QString& origin)
{
    QJsonArray list;
    for (const CarouselItem& item : state.carousel())
        list.append(QJsonObject{{"picUrl", origin + "/static/carousel/" + item.picture + ".webp"}, {"url", item.url}});
    return success(list);
}

HttpReply latestVersion(const ServiceState& state, const HttpRequest& request)
{
    // A missing channelLink is looked up as an empty text, so the state decides whether that names
    // a release; no release gives 404.
    const std::optional<Release> release = state.release(request.queryValue("channelLink").value_or(QString()));
    if (!release)
        return refusal(404, QStringLiteral("未知的渠道"));
    return success(QJsonObject{{"version", release->version},
                               {"forceUpdate", release->forceUpdate},
                               {"updateContent", release->updateContent},
                               {"updateUrl", release->updateUrl}});
}

HttpReply picture(const HttpRequest& request)
{
    // Only the part after the last slash counts, so a deeper path under the prefix still looks in
    // the one flat resource folder. A name with two dots in a row gets the same 404 as a missing
    // picture.
    const QString name = request.path.section('/', -1);
    QFile file(":/carousel/" + name);
    if (name.contains("..") || !file.open(QIODevice::ReadOnly))
        return refusal(404, QStringLiteral("文件不存在"));
    return {200, "image/webp", file.readAll()};
}

// A small page that shows which query parameters it received, so a person can see what the client sent.
HttpReply webPage(const QString& title, const HttpRequest& request)
{
    // Names and values are decoded first and then escaped for HTML, so the page shows the text
    // that was sent and markup in it is not interpreted. A repeated parameter gets one row for
    // each occurrence.
    QString rows;
    for (const auto& [key, value] : request.query.queryItems(QUrl::FullyDecoded))
        rows += QStringLiteral("<tr><td>%1</td><td>%2</td></tr>").arg(key.toHtmlEscaped(), value.toHtmlEscaped());
    if (rows.isEmpty())
        rows = QStringLiteral("<tr><td colspan=2>(none)</td></tr>");
    // All three texts go in through a single arg call, which replaces the markers in one pass;
    // with chained calls, a "%2" inside the title or the path would be taken for a marker. The
    // rows are HTML already and must not be escaped again.
    const QString html = QStringLiteral(
        "<!doctype html><html lang=zh-CN><head><meta charset=utf-8><title>%1</title></head>"
        "<body><h1>%1</h1><p>NETVANE sandbox page <code>%2</code></p>"
        "<table border=1><tr><th>parameter</th><th>value</th></tr>%3</table></body></html>")
                             .arg(title.toHtmlEscaped(), request.path.toHtmlEscaped(), rows);
    return {200, "text/html; charset=utf-8", html.toUtf8()};
}

} // namespace

// Call once the state is ready and before requests are served. The closures refer to the state,
// while the carousel route keeps its own copy of origin, so the caller's string may go away.
void installApiRoutes(HttpService& http, ServiceState& state, const QString& origin)
{
    // These hash a password: off the serving thread.
    http.routeOffThread(Method::Post, "/web/auth/login", [&state](const HttpRequest& r) { return login(state, r); });
    http.routeOffThread(Method::Post, "/web/auth/register",
                        [&state](const HttpRequest& r) { return registerAccount(state, r); });
    http.routeOffThread(Method::Post, "/web/auth/resetPwd",
                        [&state](const HttpRequest& r) { return resetPassword(state, r); });
    http.route(Method::Post, "/web/auth/send/code", [&state](const HttpRequest& r) { return sendCode(state, r); });
    // Logging out an unknown or ended session is not an error: the session is over either way.
    http.route(Method::Post, "/web/auth/logout", [&state](const HttpRequest& r) {
        state.logout(r.token);
        return success(true);
    });

    // These small account routes return one field of the Account; signedIn has already dealt with
    // the missing session.
    http.route(Method::Get, "/client/index/customer",
               signedIn(state, [](const HttpRequest&, const Account& a) { return success(a.username); }));
    http.route(Method::Get, "/client/index/available", signedIn(state, available));
    // The client's traffic chart asks every minute, signed in or not; a 401 here would open the login
    // dialog once a minute for a signed-out user, so the signed-out answer is a day without traffic.
    http.route(Method::Get, "/client/index/used", [&state](const HttpRequest& request) {
        // The same two lookups as in signedIn, written out because a missing account is passed on
        // as null here and not turned into a 401. The pointer is valid because the optional lives
        // until usedToday has returned.
        const std::optional<QString> username = state.sessionUser(request.token);
        const std::optional<Account> account = username ? state.account(*username) : std::nullopt;
        return usedToday(account ? &*account : nullptr);
    });
    http.route(Method::Get, "/client/region/flowMeal",
               signedIn(state, [&state](const HttpRequest& r, const Account&) { return flowMeal(state, r); }));
    http.route(Method::Get, "/client/subAccount/list", signedIn(state, subAccounts));
    http.route(Method::Get, "/client/purchasedIp/list", signedIn(state, purchasedIps));
    http.route(Method::Get, "/client/purchasedIp/check-status", signedIn(state, checkStatus));
    // "risk" answers true when the caller's region is fine.
    http.route(Method::Get, "/client/region/risk",
               signedIn(state, [](const HttpRequest&, const Account& a) { return success(!a.riskRegion); }));
    http.route(Method::Get, "/client/region/whiteIp",
               signedIn(state, [](const HttpRequest&, const Account& a) { return success(a.whiteIp); }));
    http.route(Method::Get, "/client/customer/realName",
               signedIn(state, [](const HttpRequest&, const Account& a) { return success(a.realName); }));

    // What the client asks before anyone has signed in: the caller's address, the carousel, the latest version.
    http.route(Method::Get, "/client/index/ip", callerAddress);
    http.route(Method::Get, "/client/resources/carousel", [&state, origin](const HttpRequest&) {
        return carousel(state, origin);
    });
    http.route(Method::Get, "/client/version/latest", [&state](const HttpRequest& r) { return latestVersion(state, r); });
    // A prefix route: whatever follows the prefix reaches picture, which finds the file name in
    // the path itself.
    http.routeUnder("/static/carousel/", picture);

    const QList<std::pair<QString, QString>> pages{{"/zh-CN/packageOrder", QStringLiteral("购买套餐")},
                                                   {"/zh-CN/extractApi", QStringLiteral("API提取")},
                                                   {"/zh-CN/personal/realName", QStringLiteral("实名认证")},
                                                   {"/agreeMent", QStringLiteral("用户协议")},
                                                   {"/download", QStringLiteral("下载新版本")},
                                                   {"/", QStringLiteral("NETVANE")}};
    // Each route copies its title, since the list is gone when this function returns. A new page
    // needs only a new entry in the list.
    for (const auto& [path, title] : pages)
        http.route(Method::Get, path, [title](const HttpRequest& r) { return webPage(title, r); });
}

} // namespace sandbox
