// The sandbox's contract, through a real TLS client and real SOCKS5 connections against the built program.
#include "SandboxProcess.h"
#include "Socks5Client.h"
#include "TestPaths.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <memory>
#include <semaphore>

namespace
{

// The username constants name accounts the sandbox has again after each reset. The tests spend,
// expire and re-password the first one freely, because init() resets the sandbox before the next
// test or data row.
const QString demo = "13800138000";
const QString uncertified = "13800138001";
// An account whose available flow reads "0.00" from the start, the low end of the amounts check.
const QString drained = "13800138002";
// login() falls back to this password, so it only works for an account whose password has not been
// changed since the last reset.
const QString seedPassword = "netvane123";

// What call() hands back once a request has ended, whether it succeeded or not. The raw body is
// kept beside the parsed envelope because some answers are not JSON: pictures, HTML pages and the
// deliberately malformed fault. For those the envelope is simply an empty object.
struct Answer
{
    // Stays 0 when no HTTP response arrived at all, for example after a failed TLS handshake;
    // error then tells why.
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QJsonObject envelope;

    // A missing key gives an Undefined value, which is not equal to Null. Comparing data() with
    // Null therefore also proves that the envelope really carries the key.
    QJsonValue data() const { return envelope.value("data"); }
    QString message() const { return envelope.value("message").toString(); }
};

// Echoes every byte back, on its own thread so that the blocking SOCKS5 client below can talk to it.
class EchoServer : public QThread
{
public:
    // Written by the echo thread and read by the test thread. The semaphore orders the two, so it
    // may only be read after begin() has returned.
    quint16 port = 0;

    // Blocks until run() is listening and has stored its port. Without the wait, a test could read
    // port 0 and ask the gateway to connect to nothing.
    void begin()
    {
        start();
        ready.acquire();
    }

    // Ends the event loop and then waits for run() to return, because a QThread must not be
    // destroyed while it is still running. If begin() was never called, both calls do nothing.
    ~EchoServer() override
    {
        quit();
        wait();
    }

protected:
    // The server is a local variable so that it and its sockets belong to this thread and are
    // served by its event loop. When exec() returns, the server goes out of scope and takes the
    // remaining sockets, its children, with it.
    void run() override
    {
        QTcpServer server;
        // No port is given, so the system picks a free one and test runs side by side do not
        // collide.
        server.listen(QHostAddress::LocalHost);
        port = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, [&server] {
            // One newConnection signal may stand for several waiting clients, so the loop takes
            // them until none is left.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                // The socket is also the context object, so the handler goes away together with
                // it. The handler writes back whatever has arrived so far and does not wait for
                // message boundaries.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Must come after the port is stored, since this is what lets begin() return.
        ready.release();
        exec();
    }

private:
    // Starts at zero, so acquire() in begin() blocks until run() releases it once.
    std::binary_semaphore ready{0};
};

} // namespace

using testing::echoThrough;
using testing::socksConnect;
using testing::SocksSession;

// One sandbox process and one echo server serve the whole run. Qt Test calls initTestCase() once,
// then init() before each test function and each row of its _data() table, so tests share the
// process but not its state. A test talks to the API as the client would and uses the control
// origin to arrange or inspect what the API cannot show. Proxy tests send their traffic through
// the sandbox to the echo server.
class TestSandboxContract : public QObject
{
    Q_OBJECT

private:
    testing::SandboxProcess sandbox{testing::sandboxProgram()};
    // Carries the trusting requests only, so its reused connections all have the same TLS
    // settings.
    QNetworkAccessManager network;
    // The default TLS settings plus the sandbox's CA. It is filled in by initTestCase(), after the
    // process has started, and call() depends on that.
    QSslConfiguration trusted;
    EchoServer echo;

    // Sends one request and runs a local event loop until it has finished, so that tests read as
    // plain sequences. HTTP error statuses and network errors are returned in the Answer and do
    // not fail the test here; each caller decides what it expects.
    Answer call(const QByteArray& method, const QString& url, const QByteArray& body = {}, const QString& token = {},
                bool trust = true)
    {
        QNetworkRequest request{QUrl(url)};
        request.setSslConfiguration(trust ? trusted : QSslConfiguration::defaultConfiguration());
        // Shorter than the 20 second wait below, so a stalled request is aborted and reported as
        // an error before the wait gives up on it.
        request.setTransferTimeout(15000);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!token.isEmpty())
            request.setRawHeader("Cookie", "W_TOKEN=" + token.toUtf8() + ";");
        // Connections are kept per host with the TLS settings of their first request: an untrusting
        // client gets a manager of its own.
        QNetworkAccessManager untrusting;
        // A custom request is used for every method because it lets a GET carry a body, which the
        // sub-account list requires.
        QNetworkReply* reply = (trust ? network : untrusting).sendCustomRequest(request, method, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A reply that has already finished will not signal again, and waiting for it would cost
        // the full 20 seconds.
        if (!reply->isFinished())
            finished.wait(20000);
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.error = reply->error();
        answer.body = reply->readAll();
        // Parsing never fails loudly: anything but a JSON object leaves an empty envelope, so
        // data() is then Undefined and message() is empty.
        answer.envelope = QJsonDocument::fromJson(answer.body).object();
        reply->deleteLater();
        return answer;
    }

    // An empty object means no body and no content type at all, so "{}" itself cannot be sent this
    // way. Tests that need exact or broken bytes use call() directly.
    Answer api(const QByteArray& method, const QString& pathAndQuery, const QJsonObject& body = {},
               const QString& token = {})
    {
        const QByteArray bytes = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
        return call(method, sandbox.apiOrigin + pathAndQuery, bytes, token);
    }

    // The same as api() but for the control origin, and without a session token.
    Answer control(const QByteArray& method, const QString& pathAndQuery, const QJsonObject& body = {})
    {
        const QByteArray bytes = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
        return call(method, sandbox.controlOrigin + pathAndQuery, bytes);
    }

    // Returns an empty string when the login is refused, because the answer then has no token to
    // read. Tests use this both ways: a non-empty result proves the login worked, an empty one
    // that the password is no longer accepted.
    QString login(const QString& username, const QString& password = seedPassword)
    {
        const Answer answer = api("POST", "/web/auth/login", {{"username", username}, {"password", password}});
        return answer.data().toObject().value("token").toString();
    }

    // Adds up the hourly traffic of the chart, in bytes. A token without a session gives 0 and no
    // error, because that endpoint answers with an empty day.
    qint64 usedToday(const QString& token)
    {
        qint64 total = 0;
        // JSON numbers are doubles in Qt; they hold whole byte counts exactly up to 2^53, while
        // toInt() would give 0 for a value beyond the int range.
        for (const QJsonValue& hour : api("GET", "/client/index/used", {}, token).data().toArray())
            total += static_cast<qint64>(hour.toObject().value("traffic").toDouble());
        return total;
    }

private slots:
    // If a check fails here, Qt Test runs none of the tests. The process output is put in the
    // failure message because it is the only clue to why the program did not start.
    void initTestCase()
    {
        QVERIFY2(sandbox.start(), qPrintable(sandbox.output().join('\n')));
        QVERIFY(!sandbox.apiOrigin.isEmpty() && !sandbox.controlOrigin.isEmpty() && sandbox.gatewayPort != 0);
        QVERIFY(QFile::exists(sandbox.caFile));
        // The CA is added to a copy of the defaults, so certificates are still verified. Only the
        // list of accepted authorities grows.
        trusted = QSslConfiguration::defaultConfiguration();
        QVERIFY(trusted.addCaCertificates(sandbox.caFile));
        echo.begin();
    }

    // Undoes what the previous test or row left behind: changed passwords, expired addresses,
    // spent traffic and pending faults. If it fails, the test that follows is not run.
    void init() { QCOMPARE(control("POST", "/control/reset").status, 200); }

    void onlyTheSandboxCaIsTrusted()
    {
        // The same address is first tried without the sandbox's CA and must fail in the handshake,
        // before any HTTP exchange. The second request differs only in its trust settings, so it
        // pins the cause of the failure.
        const Answer untrusted = call("GET", sandbox.apiOrigin + "/client/index/ip", {}, {}, false);
        QCOMPARE(untrusted.error, QNetworkReply::SslHandshakeFailedError);
        const Answer answer = api("GET", "/client/index/ip");
        QCOMPARE(answer.status, 200);
        // The whole envelope is compared, so an extra or missing key fails too. This fixes the
        // three keys code, message and data for a successful answer.
        QCOMPARE(answer.envelope, (QJsonObject{{"code", 200}, {"message", ""}, {"data", "127.0.0.1"}}));
    }

    void accountEndpointsNeedALiveSession_data()
    {
        QTest::addColumn<QString>("path");
        for (const char* path : {"/client/index/customer", "/client/index/available?mealIpType=1",
                                 "/client/region/flowMeal?hasRegion=false", "/client/subAccount/list",
                                 "/client/purchasedIp/list?country&region&ip=",
                                 "/client/purchasedIp/check-status?cbiId=1001", "/client/region/risk",
                                 "/client/region/whiteIp", "/client/customer/realName"})
            QTest::newRow(path) << QString(path);
    }

    // Each path is tried with no cookie, with a token that was never issued and with one that was
    // valid until its logout. The last case shows that logging out ends the session on the server
    // and does not merely tell the client to forget it.
    void accountEndpointsNeedALiveSession()
    {
        QFETCH(QString, path);
        const QString token = login(demo);
        QVERIFY(!token.isEmpty());
        QCOMPARE(api("POST", "/web/auth/logout", {}, token).data(), QJsonValue(true));
        for (const QString& sent : {QString(), QStringLiteral("not-a-token"), token}) {
            const Answer answer = api("GET", path, {}, sent);
            QCOMPARE(answer.status, 401);
            QVERIFY2(answer.message().contains(QStringLiteral("未登录")), qPrintable(answer.message()));
            QCOMPARE(answer.data(), QJsonValue(QJsonValue::Null));
        }
    }

    // The traffic chart's minute refresh must not turn into a login prompt for a signed-out user.
    void todaysTrafficWithoutASessionIsAnEmptyDay()
    {
        const Answer answer = api("GET", "/client/index/used", {}, QStringLiteral("not-a-token"));
        QCOMPARE(answer.status, 200);
        const QJsonArray hours = answer.data().toArray();
        QCOMPARE(hours.size(), 24);
        // Hours must come in order from 0 to 23, each present even without traffic, so a chart can
        // be drawn from the list as it is.
        for (int hour = 0; hour < 24; ++hour)
            QCOMPARE(hours[hour].toObject(), (QJsonObject{{"time", hour}, {"traffic", 0}}));
    }

    // Walks through one account's life in order; each step depends on the ones before it. The
    // refusals are mixed in on purpose, to show that a refused request leaves the code or the
    // account usable for the next step.
    void registerLoginLogoutAndResetPassword()
    {
        const QString phone = "13912345678";
        // Registration: a code of template 1, read back through the controls and from the output.
        Answer answer = api("POST", "/web/auth/send/code", {{"phone", phone}, {"templateCode", 1}});
        QCOMPARE(answer.data(), QJsonValue(true));
        const QJsonObject sms = control("GET", "/control/sms?phone=" + phone).data().toObject();
        const QString code = sms.value("code").toString();
        QVERIFY(QRegularExpression("^[0-9]{6}$").match(code).hasMatch());
        QCOMPARE(sms.value("templateCode").toInt(), 1);
        // The program's output reaches the test through a pipe and may lag behind the HTTP answer,
        // so the comparison is retried for a while.
        QTRY_COMPARE(sandbox.printedCode(phone), code);

        // A second code for the same phone right after the first is refused as too frequent.
        answer = api("POST", "/web/auth/send/code", {{"phone", phone}, {"templateCode", 1}});
        QCOMPARE(answer.status, 429);
        QVERIFY(!answer.message().isEmpty());

        // The code is random, so a fixed wrong value could happen to be right. If the code is
        // "000000", "111111" is sent instead.
        const QString wrongCode = code == "000000" ? "111111" : "000000";
        const QJsonObject registration{
            {"username", phone}, {"password", "secret99"}, {"code", wrongCode}, {"promotionLink", "0ec819"}};
        answer = api("POST", "/web/auth/register", registration);
        QCOMPARE(answer.status, 400);
        QCOMPARE(answer.message(), QStringLiteral("验证码错误"));

        // Only the code changes. The success that follows shows that the failed attempt did not
        // use the code up.
        QJsonObject rightCode = registration;
        rightCode["code"] = code;
        answer = api("POST", "/web/auth/register", rightCode);
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.data().toObject().value("username").toString(), phone);
        const QString token = answer.data().toObject().value("token").toString();
        QCOMPARE(api("GET", "/client/index/customer", {}, token).data().toString(), phone);
        // A new account starts with 1.00 of flow and without certification.
        QCOMPARE(api("GET", "/client/index/available?mealIpType=1", {}, token).data().toString(), "1.00");
        QCOMPARE(api("GET", "/client/customer/realName", {}, token).data(), QJsonValue(false));

        // The same phone again, and a code used twice.
        answer = api("POST", "/web/auth/register", rightCode);
        QCOMPARE(answer.status, 409);
        QCOMPARE(api("POST", "/web/auth/send/code", {{"phone", phone}, {"templateCode", 1}}).status, 409);

        QCOMPARE(api("POST", "/web/auth/logout", {}, token).status, 200);
        QCOMPARE(api("GET", "/client/index/customer", {}, token).status, 401);
        QCOMPARE(api("POST", "/web/auth/login", {{"username", phone}, {"password", "wrong-one"}}).message(),
                 QStringLiteral("账号或密码错误"));
        const QString again = login(phone, "secret99");
        QVERIFY(!again.isEmpty());

        // Password reset: template 2, mismatched passwords refused, then the new password replaces the old
        // one and ends the open session.
        QCOMPARE(api("POST", "/web/auth/send/code", {{"phone", "13900000000"}, {"templateCode", 2}}).status, 404);
        control("POST", "/control/reset");
        QVERIFY(!login(demo).isEmpty());
        // This session is kept open across the password reset, to check afterwards that the reset
        // has ended it.
        const QString session = login(demo);
        QCOMPARE(api("POST", "/web/auth/send/code", {{"phone", demo}, {"templateCode", 2}}).status, 200);
        const QString resetCode = control("GET", "/control/sms?phone=" + demo).data().toObject().value("code").toString();
        // The two passwords differ by one missing letter. The same code is sent again once they
        // match, so a mismatch must not consume it.
        QJsonObject reset{{"username", demo}, {"newPwd", "fresh-pass"}, {"newPwdConfirm", "fresh-pas"}, {"type", 1},
                          {"code", resetCode}};
        answer = api("POST", "/web/auth/resetPwd", reset);
        QCOMPARE(answer.status, 400);
        QCOMPARE(answer.message(), QStringLiteral("两次输入的密码不一致"));
        reset["newPwdConfirm"] = "fresh-pass";
        QCOMPARE(api("POST", "/web/auth/resetPwd", reset).data(), QJsonValue(true));
        QCOMPARE(api("GET", "/client/index/customer", {}, session).status, 401);
        QVERIFY(login(demo).isEmpty());
        QVERIFY(!login(demo, "fresh-pass").isEmpty());
    }

    void amountsListsAndAnswers()
    {
        const QString token = login(demo);
        const auto get = [&](const QString& path) { return api("GET", path, {}, token).data(); };
        QCOMPARE(get("/client/index/customer"), QJsonValue(demo));
        QCOMPARE(get("/client/index/available?mealIpType=1"), QJsonValue("50.00"));
        // Amounts are strings, even for plain counts. The 4 and the 1 agree with
        // purchasedIpFilters_data(): four static residential addresses, 1001 to 1004, and one data
        // center address, 2001.
        QCOMPARE(get("/client/index/available?mealIpType=2"), QJsonValue("4"));
        QCOMPARE(get("/client/index/available?mealIpType=3"), QJsonValue("1"));
        QCOMPARE(api("GET", "/client/index/available?mealIpType=1", {}, login(drained)).data(), QJsonValue("0.00"));

        const QJsonArray hours = get("/client/index/used").toArray();
        QCOMPARE(hours.size(), 24);
        // Seeded traffic for hour 8: 104857600 bytes is 100 * 1024 * 1024. Tests that measure
        // traffic must therefore compare with a starting value and not with zero.
        QCOMPARE(hours.at(8).toObject(), (QJsonObject{{"time", 8}, {"traffic", 104857600}}));

        const QJsonArray countries = get("/client/region/flowMeal?hasRegion=false").toArray();
        QVERIFY(countries.size() >= 12);
        QCOMPARE(countries.at(0).toObject(), (QJsonObject{{"name", QStringLiteral("美国")}, {"code", "US"}}));
        const QJsonArray us = get("/client/region/flowMeal?countryCode=US&hasRegion=true").toArray();
        QCOMPARE(us.size(), 1);
        const QJsonObject newYork = us.at(0).toObject().value("regions").toArray().at(0).toObject();
        QCOMPARE(newYork.value("region").toString(), "New York");
        QVERIFY(us.at(0).toObject().value("regions").toArray().at(1).toObject().value("city").toArray().contains(
            "Los Angeles"));
        // A countryCode key without a value selects no country. The answer is an empty list,
        // neither an error nor the full list.
        QCOMPARE(get("/client/region/flowMeal?countryCode&hasRegion=true"), QJsonValue(QJsonArray()));

        // A GET with a JSON body. The same request without one is refused with 400, as
        // badRequestsGetAnEnvelope_data() shows.
        const Answer accounts = call("GET", sandbox.apiOrigin + "/client/subAccount/list", "{\"ipType\":1}", token);
        QCOMPARE(accounts.data().toArray().at(0).toObject(),
                 (QJsonObject{{"authAccount", "demo01"}, {"authPassword", "Demo01pass"}, {"mainFlag", true}}));
        QCOMPARE(accounts.data().toArray().size(), 2);

        // The per-account answers follow the controls; "risk" is true while the region is fine.
        QCOMPARE(get("/client/customer/realName"), QJsonValue(true));
        QCOMPARE(get("/client/region/risk"), QJsonValue(true));
        QCOMPARE(get("/client/region/whiteIp"), QJsonValue(false));
        QCOMPARE(control("POST", "/control/account",
                         {{"username", demo}, {"realName", false}, {"riskRegion", true}, {"whiteIp", true}})
                     .status,
                 200);
        QCOMPARE(get("/client/customer/realName"), QJsonValue(false));
        QCOMPARE(get("/client/region/risk"), QJsonValue(false));
        QCOMPARE(get("/client/region/whiteIp"), QJsonValue(true));

        const QJsonArray carousel = api("GET", "/client/resources/carousel").data().toArray();
        QVERIFY(!carousel.isEmpty());
        // The picture address comes complete with its origin, so it goes through call() as it is.
        // It must be reachable with the sandbox's CA and without a session.
        const Answer picture = call("GET", carousel.at(0).toObject().value("picUrl").toString());
        QCOMPARE(picture.status, 200);
        QVERIFY(picture.body.startsWith("RIFF"));

        QCOMPARE(api("GET", "/client/version/latest?channelLink=0ec819").data().toObject().value("version"),
                 QJsonValue("1.0.0"));
        QCOMPARE(api("GET", "/client/version/latest?channelLink=unknown").status, 404);
        // Publishing a version through the controls replaces all four fields. The API must then
        // return exactly these and nothing more.
        control("POST", "/control/version",
                {{"version", "1.2.0"}, {"forceUpdate", true}, {"updateContent", "notes"}, {"updateUrl", "https://x/d"}});
        QCOMPARE(api("GET", "/client/version/latest?channelLink=0ec819").data().toObject(),
                 (QJsonObject{{"version", "1.2.0"}, {"forceUpdate", true}, {"updateContent", "notes"},
                              {"updateUrl", "https://x/d"}}));
    }

    // A filter key without a value, with an empty value or left out means the same: no filter.
    // Without mealIpType the list covers the static residential addresses only, which is why 2001
    // appears in just one row.
    void purchasedIpFilters_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<int>>("cbiIds");
        QTest::newRow("all static residential") << "country&region&ip=" << QList<int>{1001, 1002, 1003, 1004};
        QTest::newRow("no query at all") << "" << QList<int>{1001, 1002, 1003, 1004};
        QTest::newRow("type 4") << "mealIpType=4&country&region&ip=" << QList<int>{1001, 1004};
        QTest::newRow("type 6") << "mealIpType=6&country&region&ip=" << QList<int>{1003};
        QTest::newRow("data center") << "mealIpType=3&country&region&ip=" << QList<int>{2001};
        QTest::newRow("country") << "country=US&region&ip=" << QList<int>{1001, 1002};
        QTest::newRow("country and region") << "country=US&region=CA&ip=" << QList<int>{1002};
        QTest::newRow("empty values") << "country=&region=&ip=" << QList<int>{1001, 1002, 1003, 1004};
        // The address filter accepts a bare host address without a port.
        QTest::newRow("part of an address") << "country&region&ip=127.0.0.4" << QList<int>{1003};
        QTest::newRow("nothing matches") << "country=FR&region&ip=" << QList<int>{};
    }

    void purchasedIpFilters()
    {
        QFETCH(QString, query);
        QFETCH(QList<int>, cbiIds);
        const QJsonArray rows = api("GET", "/client/purchasedIp/list?" + query, {}, login(demo)).data().toArray();
        QList<int> actual;
        for (const QJsonValue& row : rows)
            actual.append(row.toObject().value("cbiId").toInt());
        // Lists are compared in order, so the rows must arrive by ascending cbiId as well as match
        // the filter.
        QCOMPARE(actual, cbiIds);
        for (const QJsonValue& row : rows) {
            const QJsonObject ip = row.toObject();
            QCOMPARE(ip.keys().size(), 11);
            // The port in the list must be the one the process reported at start, since
            // purchasedIpLines() connects to that port.
            QCOMPARE(ip.value("port").toInt(), sandbox.ipPorts.value(ip.value("cbiId").toInt()));
        }
    }

    // Expiring one address must show in three places at once: its status, the count of available
    // addresses and the list. With 1002 expired the count goes from 4 to 3, and the US list from
    // 1001 and 1002 to one row.
    void checkStatusAndExpiry()
    {
        const QString token = login(demo);
        const auto status = [&](const QString& cbiId) {
            return api("GET", "/client/purchasedIp/check-status?cbiId=" + cbiId, {}, token).data();
        };
        QCOMPARE(status("1001"), QJsonValue(true));
        // An unknown id is answered with false, not with an error; only an id that is not a number
        // gets a 400.
        QCOMPARE(status("9999"), QJsonValue(false));
        QCOMPARE(status("3001"), QJsonValue(false)); // another account's, and expired
        QCOMPARE(control("POST", "/control/ip/expire", {{"cbiId", 1002}}).status, 200);
        QCOMPARE(status("1002"), QJsonValue(false));
        QCOMPARE(api("GET", "/client/index/available?mealIpType=2", {}, token).data(), QJsonValue("3"));
        const QJsonArray rows = api("GET", "/client/purchasedIp/list?country=US&region&ip=", {}, token).data().toArray();
        QCOMPARE(rows.size(), 1);
    }

    // The user name carries the routing wishes after the sub-account, in a fixed order: country,
    // region, city, then session with time. Names lose their spaces, so "Los Angeles" becomes
    // "LosAngeles", but may keep a dash of their own, so a parser cannot just split at each dash.
    // Session and time are valid only together, and the rows place 2 and 31 outside the allowed
    // time of 3 to 30.
    void gatewayUserNames_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("rotating, any place") << QByteArray("customer-demo01") << QByteArray("Demo01pass") << true;
        QTest::newRow("sticky with a city")
            << QByteArray("customer-demo01-country-US-region-California-city-LosAngeles-session-mk3vd82wr-time-10")
            << QByteArray("Demo01pass") << true;
        QTest::newRow("long-term package") << QByteArray("customer-demo02-country-US-region-NewYork-tl-2")
                                           << QByteArray("Demo02pass") << true;
        QTest::newRow("region with a dash") << QByteArray("customer-demo01-country-DE-region-Baden-Wurttemberg")
                                            << QByteArray("Demo01pass") << true;
        QTest::newRow("wrong order") << QByteArray("customer-demo01-region-NewYork-country-US")
                                     << QByteArray("Demo01pass") << false;
        QTest::newRow("unknown country") << QByteArray("customer-demo01-country-XX") << QByteArray("Demo01pass")
                                         << false;
        QTest::newRow("city of another region") << QByteArray("customer-demo01-country-US-region-Texas-city-Buffalo")
                                                << QByteArray("Demo01pass") << false;
        QTest::newRow("time below 3") << QByteArray("customer-demo01-session-mk3vd82wr-time-2")
                                      << QByteArray("Demo01pass") << false;
        QTest::newRow("time above 30") << QByteArray("customer-demo01-session-mk3vd82wr-time-31")
                                       << QByteArray("Demo01pass") << false;
        QTest::newRow("session without time") << QByteArray("customer-demo01-session-mk3vd82wr")
                                              << QByteArray("Demo01pass") << false;
        QTest::newRow("time without session") << QByteArray("customer-demo01-time-10") << QByteArray("Demo01pass")
                                              << false;
        QTest::newRow("unknown package") << QByteArray("customer-demo01-tl-3") << QByteArray("Demo01pass") << false;
        QTest::newRow("wrong password") << QByteArray("customer-demo01") << QByteArray("Demo02pass") << false;
        QTest::newRow("unknown sub-account") << QByteArray("customer-nobody") << QByteArray("Demo01pass") << false;
        QTest::newRow("no traffic left") << QByteArray("customer-empty01") << QByteArray("Empty01pass") << false;
        // Missing certification does not stop the gateway: the line is granted like any other.
        QTest::newRow("account without certification")
            << QByteArray("customer-nocert01") << QByteArray("Nocert01pass") << true;
    }

    void gatewayUserNames()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(bool, accepted);
        SocksSession session = socksConnect("127.0.0.1", sandbox.gatewayPort, user, password, echo.port);
        // In SOCKS5 password authentication 0 means accepted. Every bad user name must be refused
        // at this step, before a connection to the target is asked for.
        QCOMPARE(session.auth, accepted ? 0 : 1);
        // The reply and the socket are examined only after a successful login; a refused session
        // never gets as far as a connect reply.
        if (accepted) {
            QCOMPARE(session.reply, 0);
            QVERIFY(echoThrough(*session.socket, 1000));
        }
    }

    // Checks the accounting with a budget that lasts for one transfer but not two. 0.01 GB is a
    // little over 10 million bytes. Echoing 4 MiB costs 8 MiB, or 8388608 bytes, and leaves around
    // 2 million, which two decimals show as "0.00" although the line is still open. The second
    // echo would need another 8 MiB and has to break off.
    void relayedBytesAreCountedUntilTrafficRunsOut()
    {
        const QString token = login(demo);
        const qint64 before = usedToday(token);
        constexpr qint64 mib = 1024 * 1024;
        QCOMPARE(control("POST", "/control/account", {{"username", demo}, {"remainingGb", 0.01}}).status, 200);
        QCOMPARE(api("GET", "/client/index/available?mealIpType=1", {}, token).data(), QJsonValue("0.01"));

        SocksSession session = socksConnect("127.0.0.1", sandbox.gatewayPort, "customer-demo01", "Demo01pass", echo.port);
        QCOMPARE(session.reply, 0);
        QVERIFY(echoThrough(*session.socket, 4 * mib));
        // Counting may finish slightly after the last byte has been echoed, so the total is
        // retried until it is exact.
        QTRY_COMPARE(usedToday(token), before + 8 * mib); // both directions count
        QCOMPARE(api("GET", "/client/index/available?mealIpType=1", {}, token).data(), QJsonValue("0.00"));

        // The rest of the traffic runs out mid-transfer: the line closes, and no new one is granted.
        QVERIFY(!echoThrough(*session.socket, 4 * mib));
        // The balance stops at exactly zero and does not go negative, even though the transfer
        // asked for more than was left.
        QCOMPARE(control("GET", "/control/account?username=" + demo).data().toObject().value("remainingBytes"),
                 QJsonValue(0));
        QCOMPARE(socksConnect("127.0.0.1", sandbox.gatewayPort, "customer-demo01", "Demo01pass", echo.port).auth, 1);
    }

    // Each purchased address is a proxy of its own, with its own host, port and credentials. Only
    // its own pair is accepted there: a wrong password, the login of another line and an expired
    // line are all refused during authentication.
    void purchasedIpLines()
    {
        const QString st1001 = "127.0.0.2";
        const quint16 port = sandbox.ipPorts.value(1001);
        SocksSession session = socksConnect(st1001, port, "st1001", "St1001pass", echo.port);
        QCOMPARE(session.reply, 0);
        QVERIFY(echoThrough(*session.socket, 5000));
        QCOMPARE(socksConnect(st1001, port, "st1001", "wrong", echo.port).auth, 1);
        QCOMPARE(socksConnect(st1001, port, "st1002", "St1002pass", echo.port).auth, 1);
        QCOMPARE(socksConnect("127.0.0.7", sandbox.ipPorts.value(3001), "st3001", "St3001pass", echo.port).auth, 1);
        // The same credentials worked at the top of this test, so the refusal below can only come
        // from the expiry.
        control("POST", "/control/ip/expire", {{"cbiId", 1001}});
        QCOMPARE(socksConnect(st1001, port, "st1001", "St1001pass", echo.port).auth, 1);
    }

    // Each row gives a request and the exact status and message it must produce. The message names
    // the offending parameter, and a wrong type is told apart from a missing or unacceptable
    // value.
    void badRequestsGetAnEnvelope_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << QByteArray("POST") << "/web/auth/login" << QByteArray("{oops") << 400
                                  << QStringLiteral("请求体须为JSON对象");
        QTest::newRow("an array") << QByteArray("POST") << "/web/auth/login" << QByteArray("[1,2]") << 400
                                  << QStringLiteral("请求体须为JSON对象");
        QTest::newRow("no body") << QByteArray("POST") << "/web/auth/login" << QByteArray() << 400
                                 << QStringLiteral("请求体须为JSON对象");
        QTest::newRow("missing field") << QByteArray("POST") << "/web/auth/login" << QByteArray("{\"username\":\"1\"}")
                                       << 400 << QStringLiteral("缺少参数 password");
        QTest::newRow("number for text") << QByteArray("POST") << "/web/auth/login"
                                         << QByteArray("{\"username\":13800138000,\"password\":\"x\"}") << 400
                                         << QStringLiteral("参数 username 须为字符串");
        QTest::newRow("text for integer") << QByteArray("POST") << "/web/auth/send/code"
                                          << QByteArray("{\"phone\":\"13800138000\",\"templateCode\":\"1\"}") << 400
                                          << QStringLiteral("参数 templateCode 须为整数");
        QTest::newRow("unknown template") << QByteArray("POST") << "/web/auth/send/code"
                                          << QByteArray("{\"phone\":\"13800138000\",\"templateCode\":7}") << 400
                                          << QStringLiteral("参数 templateCode 无效");
        QTest::newRow("reset type 2") << QByteArray("POST") << "/web/auth/resetPwd"
                                      << QByteArray("{\"username\":\"1\",\"newPwd\":\"a\",\"newPwdConfirm\":\"a\",\"type\":2,\"code\":\"1\"}")
                                      << 400 << QStringLiteral("参数 type 无效");
        // A body of about 100 KB that is otherwise well-formed JSON with both fields present, so
        // its size alone is the reason for the refusal.
        QTest::newRow("oversized") << QByteArray("POST") << "/web/auth/login"
                                   << QByteArray("{\"username\":\"") + QByteArray(100000, 'a') + "\",\"password\":\"x\"}"
                                   << 413 << QStringLiteral("请求体过大");
        QTest::newRow("unknown path") << QByteArray("GET") << "/client/nothing" << QByteArray() << 404
                                      << QStringLiteral("接口不存在");
        QTest::newRow("wrong method") << QByteArray("GET") << "/web/auth/login" << QByteArray() << 405
                                      << QStringLiteral("不支持的请求方法");
        QTest::newRow("unknown product") << QByteArray("GET") << "/client/index/available?mealIpType=9" << QByteArray()
                                         << 400 << QStringLiteral("参数 mealIpType 须为 1、2 或 3");
        QTest::newRow("hasRegion missing") << QByteArray("GET") << "/client/region/flowMeal" << QByteArray() << 400
                                           << QStringLiteral("参数 hasRegion 须为 true 或 false");
        QTest::newRow("list type") << QByteArray("GET") << "/client/purchasedIp/list?mealIpType=abc" << QByteArray()
                                   << 400 << QStringLiteral("参数 mealIpType 无效");
        QTest::newRow("cbiId text") << QByteArray("GET") << "/client/purchasedIp/check-status?cbiId=x" << QByteArray()
                                    << 400 << QStringLiteral("参数 cbiId 须为整数");
        QTest::newRow("sub-accounts without body") << QByteArray("GET") << "/client/subAccount/list" << QByteArray()
                                                   << 400 << QStringLiteral("请求体须为JSON对象");
    }

    // Every row is sent with a live session, even for paths that need none. Otherwise the account
    // endpoints would answer 401 and their parameter checks would never be reached.
    void badRequestsGetAnEnvelope()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, message);
        const Answer answer = call(method, sandbox.apiOrigin + path, body, login(demo));
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.message(), message);
        // The envelope repeats the HTTP status as its code, and has to carry a data key even when
        // there is nothing to return.
        QCOMPARE(answer.envelope.value("code").toInt(), status);
        QVERIFY(answer.envelope.contains("data"));
        QCOMPARE(api("GET", "/client/index/ip").status, 200); // still serving
    }

    // Faults are set for one path through the controls and must wear off by themselves. With a
    // count of 2, exactly two requests fail and the third is normal again.
    void scriptedFaults()
    {
        QCOMPARE(control("POST", "/control/fault", {{"path", "/client/index/ip"}, {"status", 500}, {"count", 2}}).status,
                 200);
        for (int i = 0; i < 2; ++i) {
            const Answer failed = api("GET", "/client/index/ip");
            QCOMPARE(failed.status, 500);
            QVERIFY(!failed.message().isEmpty());
        }
        QCOMPARE(api("GET", "/client/index/ip").status, 200);

        control("POST", "/control/fault", {{"path", "/client/index/ip"}, {"body", "malformed"}});
        const Answer malformed = api("GET", "/client/index/ip");
        QCOMPARE(malformed.status, 200);
        // The raw bytes are parsed here because the envelope would be empty for a valid array too
        // and could not prove that the JSON is broken.
        QVERIFY(QJsonDocument::fromJson(malformed.body).isNull());

        // The delay has to stay well below the 15 second transfer timeout in call(), or the
        // request would be aborted. The answer itself must be the normal one, only late.
        control("POST", "/control/fault", {{"path", "/client/index/ip"}, {"delayMs", 1500}});
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(api("GET", "/client/index/ip").data(), QJsonValue("127.0.0.1"));
        // The limit lies 100 ms below the requested 1500 ms, to allow for coarse timers.
        QVERIFY(clock.elapsed() >= 1400);

        QCOMPARE(control("POST", "/control/fault", {{"path", "no-slash"}}).status, 400);
    }

    // The pages list their query parameters in a table. The token is sent percent-encoded as
    // %3Cb%3E, so it decodes to <b>, and it must appear as &lt;b&gt;: decoded once, then escaped,
    // so that a parameter cannot add markup to the page.
    void webPagesShowTheirParameters()
    {
        const Answer page = call("GET", sandbox.apiOrigin + "/zh-CN/packageOrder?packageType=2&token=%3Cb%3E");
        QCOMPARE(page.status, 200);
        const QString html = QString::fromUtf8(page.body);
        QVERIFY(html.contains("<td>packageType</td><td>2</td>"));
        QVERIFY(html.contains("<td>token</td><td>&lt;b&gt;</td>"));
        for (const char* path : {"/zh-CN/extractApi", "/zh-CN/personal/realName", "/agreeMent"})
            QCOMPARE(call("GET", sandbox.apiOrigin + path).status, 200);
    }
};

// Runs the tests on a core application: networking needs an event loop but no display. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestSandboxContract)
#include "tst_sandbox_contract.moc"
