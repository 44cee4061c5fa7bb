/*
 * Serves a test-control API over HTTP that reads and alters the state of a simulated service. Each
 * handler reads the query or JSON body, checks it, then calls ServiceState or the API's
 * HttpService and turns the outcome into a success or refusal reply. Handlers that take a body
 * gather their fields first and ask for a fault once, before anything is changed, so a refused
 * request leaves the state as it was. installControlRoutes binds the handlers to their paths on
 * one server, while scripted faults go to the other.
 */
#include "ControlRoutes.h"

#include <QJsonDocument>

namespace sandbox
{
namespace
{

using Method = QHttpServerRequest::Method;
// Binary gigabyte, so a remainingGb of 1.5 is stored as 1610612736 bytes.
constexpr double gigabyte = 1024.0 * 1024.0 * 1024.0;

HttpReply lastSms(const ServiceState& state, const HttpRequest& request)
{
    // A missing phone parameter becomes an empty string and is looked up like any other, so it
    // ends in the same 404 as an unknown number.
    const QString phone = request.queryValue("phone").value_or(QString());
    const std::optional<SmsCode> sms = state.lastCode(phone);
    if (!sms)
        return refusal(404, QStringLiteral("no code was sent to %1").arg(phone));
    return success(QJsonObject{{"phone", phone},
                               {"code", sms->code},
                               {"templateCode", sms->templateCode},
                               {"sentAt", sms->sentAt.toString(Qt::ISODate)},
                               {"used", sms->used}});
}

HttpReply accountSummary(const ServiceState& state, const HttpRequest& request)
{
    const std::optional<Account> account = state.account(request.queryValue("username").value_or(QString()));
    if (!account)
        return refusal(404, QStringLiteral("no such account"));
    qint64 usedToday = 0;
    // Traffic is kept per local calendar day. A day without an entry leaves the sum at 0.
    if (const auto day = account->traffic.find(QDate::currentDate()); day != account->traffic.end()) {
        for (const qint64 bytes : day->second)
            usedToday += bytes;
    }
    QJsonObject ipConnections;
    // JSON object keys must be strings, so the numeric cbiId is turned into text here.
    for (const PurchasedIp& ip : account->ips)
        ipConnections.insert(QString::number(ip.cbiId), static_cast<double>(ip.grantedConnections));
    // Byte counts go out as double, which is exact for whole numbers up to 2^53.
    return success(QJsonObject{{"username", account->username},
                               {"realName", account->realName},
                               {"riskRegion", account->riskRegion},
                               {"whiteIp", account->whiteIp},
                               {"remainingBytes", static_cast<double>(account->remainingBytes)},
                               {"usedTodayBytes", static_cast<double>(usedToday)},
                               {"lastGatewayUser", account->lastGatewayUser},
                               {"ipConnections", ipConnections}});
}

HttpReply changeAccount(ServiceState& state, const HttpRequest& request)
{
    JsonBody body(request.body);
    const QString username = body.text("username");
    const std::optional<bool> realName = body.flag("realName");
    const std::optional<bool> riskRegion = body.flag("riskRegion");
    const std::optional<bool> whiteIp = body.flag("whiteIp");
    // Read from the raw body, because an absent field (undefined, keep the old amount) must be
    // told apart from one that is present. A JSON null counts as present and is refused below as
    // not a number.
    const QJsonValue remaining = QJsonDocument::fromJson(request.body).object().value("remainingGb");
    if (auto fault = body.fault())
        return *fault;
    if (!remaining.isUndefined() && (!remaining.isDouble() || remaining.toDouble() < 0))
        return refusal(400, QStringLiteral("remainingGb must be a number of 0 or more"));
    // Flags left out of the body fall back to the account's current value, so a request can change
    // one setting alone.
    const bool found = state.changeAccount(username, [&](Account& account) {
        account.realName = realName.value_or(account.realName);
        account.riskRegion = riskRegion.value_or(account.riskRegion);
        account.whiteIp = whiteIp.value_or(account.whiteIp);
        if (!remaining.isUndefined())
            account.remainingBytes = static_cast<qint64>(remaining.toDouble() * gigabyte);
    });
    return found ? success(true) : refusal(404, QStringLiteral("no such account"));
}

HttpReply expireIp(ServiceState& state, const HttpRequest& request)
{
    JsonBody body(request.body);
    const qint64 cbiId = body.integer("cbiId");
    if (auto fault = body.fault())
        return *fault;
    return state.expireIp(cbiId) ? success(true) : refusal(404, QStringLiteral("no such IP"));
}

HttpReply publishRelease(ServiceState& state, const HttpRequest& request)
{
    JsonBody body(request.body);
    // Without a channelLink the release goes to this fixed default channel.
    const QString channel = body.has("channelLink") ? body.text("channelLink") : QStringLiteral("0ec819");
    Release release{body.text("version"), body.flag("forceUpdate").value_or(false), {}, {}};
    release.updateContent = body.has("updateContent") ? body.text("updateContent") : QString();
    release.updateUrl = body.has("updateUrl") ? body.text("updateUrl") : QString();
    if (auto fault = body.fault())
        return *fault;
    state.publishRelease(channel, release);
    return success(true);
}

HttpReply addFault(HttpService& api, const HttpRequest& request)
{
    JsonBody body(request.body);
    Fault fault;
    const QString path = body.text("path");
    // With only a path given, the fault has count 1, no delay, status 0 and an empty body.
    fault.count = body.has("count") ? static_cast<int>(body.integer("count")) : 1;
    fault.delayMs = body.has("delayMs") ? static_cast<int>(body.integer("delayMs")) : 0;
    fault.status = body.has("status") ? static_cast<int>(body.integer("status")) : 0;
    fault.body = body.has("body") ? body.text("body") : QString();
    if (auto problem = body.fault())
        return *problem;
    // Status 0 is accepted beside 200..599 because it is the value used when the field is left
    // out.
    if (!path.startsWith('/') || fault.count < 1 || fault.delayMs < 0 || fault.delayMs > 600000 ||
        (fault.status != 0 && (fault.status < 200 || fault.status > 599)))
        return refusal(400, QStringLiteral("path must start with '/', count >= 1, delayMs 0..600000, status 200..599"));
    api.addFault(path, fault);
    return success(true);
}

} // namespace

// The handlers capture api and state by reference, so both must outlive the routes on control.
void installControlRoutes(HttpService& control, HttpService& api, ServiceState& state, std::function<Seed()> seed)
{
    control.route(Method::Get, "/control/sms", [&state](const HttpRequest& r) { return lastSms(state, r); });
    control.route(Method::Get, "/control/account", [&state](const HttpRequest& r) { return accountSummary(state, r); });
    control.route(Method::Post, "/control/account", [&state](const HttpRequest& r) { return changeAccount(state, r); });
    control.route(Method::Post, "/control/ip/expire", [&state](const HttpRequest& r) { return expireIp(state, r); });
    control.route(Method::Post, "/control/version", [&state](const HttpRequest& r) { return publishRelease(state, r); });
    control.route(Method::Post, "/control/fault", [&api](const HttpRequest& r) { return addFault(api, r); });
    // The seed function is kept in the handler and called anew at each reset, so it has to be
    // callable repeatedly. Scripted faults are cleared as well, since they live in api and not in
    // state.
    control.route(Method::Post, "/control/reset", [&state, &api, seed = std::move(seed)](const HttpRequest&) {
        state.reset(seed());
        api.clearFaults();
        return success(true);
    });
}

} // namespace sandbox
