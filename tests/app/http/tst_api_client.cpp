// The HTTP client's stages and the user session, against an in-process server with scripted answers and
// once against the sandbox program.
#include "Certificates.h"
#include "FakeServer.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "SandboxProcess.h"
#include "TaskWait.h"
#include "base/FirstFrame.h"
#include "base/KeyValueStore.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/UserService.h"
#include "TestPaths.h"
#include "views/proxy_list_config/ProxyListConfigController.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using testing::FakeServer;
using testing::ScriptedAnswer;
using testing::envelope;

namespace
{

// Expected wherever a failure brings no text of its own, such as a refused connection, a time-out
// or a 502 with an HTML body.
const QString network = QStringLiteral("网络不给力，请稍后重试");
// Stands for a missing payload in comparisons. It differs from QJsonValue::Null, so a response
// that wrongly carried a JSON null as its data would not compare equal to it.
const QJsonValue absent(QJsonValue::Undefined);

// Everything the log writer prints while the test runs.
QStringList logLines;
// Keeps the text alone and drops level and source position, since secretsNeverReachTheLog()
// searches nothing but the text.
void keepLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    logLines << message;
}

} // namespace

// Each test, and each row of answers(), starts with a new server and a new program from init(). A
// test that needs another origin or CA calls setUpProgram() again, which also exchanges the store
// and both recorders, so what was recorded before is gone from then on.
class TestApiClient : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object and holds the generated identities, one subfolder for each,
    // so that different subfolders give different CAs.
    QTemporaryDir folder;
    std::unique_ptr<FakeServer> server;
    // These three pointers are borrowed from objects in the registry. Each setUpProgram() sets
    // them anew, and after tearDownProgram() they must not be used until the next set-up.
    testing::RecordingToasts* toasts = nullptr;
    testing::RecordingLogin* login = nullptr;
    KeyValueStore* store = nullptr;
    // Replaced on every set-up, so a token stored by one program is not found by the next.
    std::unique_ptr<QTemporaryDir> storeFolder;

    // A fresh registry: program services for real, toasts and the login dialog recorded, the client
    // pointed at `origin`.
    void setUpProgram(const QString& origin, const QString& caFile = {}, bool startSession = true)
    {
        storeFolder = std::make_unique<QTemporaryDir>();
        testing::setUpProgram(storeFolder->path(), origin, caFile);
        ServiceRegistry& registry = ServiceRegistry::instance();
        store = &registry.find<KeyValueStore>();
        // Both recorders have to be in the registry before the session starts below, because a
        // session start can itself end in a toast, as the last part of sessionAtStart() shows.
        auto toastFake = std::make_unique<testing::RecordingToasts>();
        toasts = toastFake.get();
        registry.putInstance<ToastPresenter>(std::move(toastFake));
        auto loginFake = std::make_unique<testing::RecordingLogin>();
        login = loginFake.get();
        registry.putInstance<LoginPresenter>(std::move(loginFake));
        // With false, the caller can first write a token to the store; its own first
        // UserService::to() then starts the session with that token.
        if (startSession)
            UserService::to(); // no token yet: its start ends the empty session at once
    }

    // Runs one request to its end. If nothing comes within 20 seconds the result has no data and
    // the code -1, so isOk() is false and a check such as !response.code fails too. That keeps a
    // hanging request apart from a transport failure, which has no code at all.
    ApiResponse get(const QString& path, QueryParams query = {}, std::optional<JsonFields> body = {})
    {
        const auto response = testing::waitFor(apiClient().get(path, std::move(query), std::move(body)), 20000);
        return response.value_or(ApiResponse{std::nullopt, -1, QStringLiteral("did not complete")});
    }

private slots:
    // Installed once for the whole run; init() empties the list for each test.
    void initTestCase() { qInstallMessageHandler(keepLog); }

    void init()
    {
        server = std::make_unique<FakeServer>();
        QVERIFY(server->start() != 0);
        setUpProgram(server->origin());
        // Cleared last, so lines written during the set-up do not count for the test.
        logLines.clear();
    }

    // Runs after a failed check as well, so the dialog entry made by
    // rejectedSessionOpensTheLoginOnce() cannot stay registered for the tests that follow.
    void cleanup()
    {
        testing::tearDownProgram();
        DialogRegistry::remove(this);
    }

    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QJsonValue>("data"); // undefined: absent
        QTest::addColumn<int>("code");        // -1: absent
        QTest::addColumn<QStringList>("toasts");

        const QByteArray json = "application/json";
        QTest::newRow("payload") << 200 << json << envelope("text") << true << QJsonValue("text") << 200
                                 << QStringList{};
        // The payload arrives, yet the answer counts as failed: a non-empty message is enough, and
        // it is also what the toast shows.
        QTest::newRow("payload with a message")
            << 200 << json << envelope("text", QStringLiteral("余额不足")) << false << QJsonValue("text") << 200
            << QStringList{QStringLiteral("余额不足")};
        // A JSON null in the envelope is treated as no payload, so this row expects the same as
        // the next one, where the field is missing altogether.
        QTest::newRow("null payload") << 200 << json << envelope(QJsonValue::Null) << false << absent
                                      << 200 << QStringList{};
        QTest::newRow("no payload") << 200 << json << QByteArray("{\"code\":200,\"message\":\"\"}") << false
                                    << absent << 200 << QStringList{};
        QTest::newRow("error status with a message")
            << 500 << json << envelope(QJsonValue::Null, QStringLiteral("服务器错误"), 500) << false << absent
            << 500 << QStringList{QStringLiteral("服务器错误")};
        // The body has no code, so 400 comes from the HTTP status. The empty message gives way to
        // the "error" text.
        QTest::newRow("error status, message empty, error given")
            << 400 << json << QByteArray("{\"message\":\"\",\"error\":\"Bad Request\"}") << false << absent << 400
            << QStringList{QStringLiteral("Bad Request")};
        // The "not logged in" text is held back from the toasts, and a 403 does not open the login
        // dialog either, which answers() checks for each row.
        QTest::newRow("error status, not logged in")
            << 403 << json << envelope(QJsonValue::Null, QStringLiteral("未登录或登录已过期"), 403) << false
            << absent << 403 << QStringList{};
        QTest::newRow("error status, body not JSON")
            << 502 << QByteArray("text/html") << QByteArray("<html>Bad Gateway</html>") << false << absent
            << 502 << QStringList{network};
        // A 2xx envelope that is not as agreed: rewriting stops, the reason phrase stays the message, and
        // there is no payload.
        QTest::newRow("2xx not JSON") << 200 << QByteArray("text/html") << QByteArray("<html>hi</html>") << false
                                      << absent << 200 << QStringList{};
        QTest::newRow("2xx array") << 200 << json << QByteArray("[1,2]") << false << absent << 200 << QStringList{};
        // The text "200" is not accepted as a code: the 200 in the result is the HTTP status, and
        // the 5 is not passed on as data.
        QTest::newRow("2xx code as text") << 200 << json << QByteArray("{\"code\":\"200\",\"message\":\"\",\"data\":5}")
                                          << false << absent << 200 << QStringList{};
        // The numeric code 500 is taken over, then the number in place of the message stops the
        // rewriting. The result therefore has code 500 and still the HTTP reason phrase "OK", and
        // since the code is now an error, that phrase reaches the toast.
        QTest::newRow("2xx message as number, code 500")
            << 200 << json << QByteArray("{\"code\":500,\"message\":7,\"data\":5}") << false << absent << 500
            << QStringList{QStringLiteral("OK")};
        QTest::newRow("2xx JSON type, broken text") << 200 << json << QByteArray("{\"code\":") << false << absent
                                                   << 200 << QStringList{};
    }

    // Runs once for each row above. The path is scripted on a server that init() has just made, so
    // rows do not see each other's answers.
    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QJsonValue, data);
        QFETCH(int, code);
        QFETCH(QStringList, toasts);
        server->script("/answer", ScriptedAnswer{status, contentType, body});
        const ApiResponse response = get("/answer");
        QCOMPARE(ExResponse::isOk(response), ok);
        // value_or() turns a missing payload into the undefined value that the table uses for it.
        QCOMPARE(response.data.value_or(absent), data);
        QCOMPARE(response.code.value_or(-1), code);
        // The fetched local variable hides the member of the same name, hence this->.
        QCOMPARE(this->toasts->warnings, toasts);
        QVERIFY(login->opened.isEmpty());
    }

    // A failure below HTTP must give a response without a code and the network toast, whether the
    // connection is refused or the answer stalls.
    void transportFailuresShowTheNetworkToast()
    {
        // Listening and closing again yields a port that was free a moment ago, so connecting to
        // it is refused.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        const quint16 port = closed.serverPort();
        closed.close();
        apiClient().configure(QStringLiteral("http://127.0.0.1:%1").arg(port), {}, ApiClient::defaultTimeout);
        ApiResponse refused = get("/x");
        QVERIFY(!ExResponse::isOk(refused));
        QVERIFY(!refused.code);
        QCOMPARE(toasts->warnings, QStringList{network});

        // A stalled answer ends at the time-out (shortened here) the same way; while the first toast is
        // still up, failures together say it once.
        QElapsedTimer sinceFirst;
        // Started after the first toast was shown, so the measured time is a little shorter than
        // the toast's real age. The wait further down takes this time off networkToastMs and adds
        // 50 ms; if 320 ms had passed, it would be networkToastMs - 270, which still ends after
        // the toast has gone.
        sinceFirst.start();
        apiClient().configure(server->origin(), {}, std::chrono::milliseconds(300));
        // The answer is held for 3000 ms against a time-out of 300 ms, so the time-out comes
        // first. The script stays in place for the second request to this path.
        server->script("/slow", ScriptedAnswer{200, "application/json", envelope("late"), 3000});
        const ApiResponse slow = get("/slow");
        QVERIFY(!ExResponse::isOk(slow));
        QVERIFY(!slow.code);
        // Still one entry: the second failure came while the first toast was up.
        QCOMPARE(toasts->warnings, QStringList{network});

        // Once that toast has gone, the next failure shows it again.
        QTest::qWait(static_cast<int>(std::max<qint64>(0, ApiClient::networkToastMs - sinceFirst.elapsed())) + 50);
        QVERIFY(!ExResponse::isOk(get("/slow")));
        QCOMPARE(toasts->warnings, (QStringList{network, network}));
    }

    // A 401 clears the stored token and the account and opens the login dialog in place of a
    // toast. While a dialog is registered, the same answer leaves the session alone.
    void rejectedSessionOpensTheLoginOnce()
    {
        UserService::to().setToken("T1");
        UserService::to().setMyAccount(QStringLiteral("13800138000"));
        server->script("/client/index/customer",
                       ScriptedAnswer{401, "application/json", envelope(QJsonValue::Null, QStringLiteral("请重新登录"), 401)});
        const ApiResponse response = get("/client/index/customer");
        QCOMPARE(response.code, 401);
        QVERIFY(!response.data);
        QCOMPARE(store->value("token"), QJsonValue(""));
        QVERIFY(!UserService::to().myAccount());
        QCOMPARE(login->opened, QList<bool>{true});
        QVERIFY(toasts->warnings.isEmpty());

        // With a program dialog open (the login dialog, say) the session stays, and the message is shown
        // unless it says "not logged in".
        DialogRegistry::add(this);
        // The first 401 emptied the token, so a new one is needed to see that it survives. The
        // script for the customer path still answers 401.
        UserService::to().setToken("T2");
        get("/client/index/customer");
        server->script("/other", ScriptedAnswer{401, "application/json",
                                                envelope(QJsonValue::Null, QStringLiteral("未登录"), 401)});
        get("/other");
        QCOMPARE(store->value("token"), QJsonValue("T2"));
        QCOMPARE(login->opened.size(), 1);
        // Two rejected requests, one toast: "请重新登录" is shown, while "未登录" is left out.
        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("请重新登录")});
    }

    // The session header follows the token: absent before one is set, present while it is set,
    // absent after reset().
    void sessionCookie()
    {
        get("/a");
        // The "=" inside the token shows that the value goes into the header unescaped.
        UserService::to().setToken("tok=en");
        get("/b");
        UserService::to().reset();
        get("/c");
        // Exactly three also means that neither setToken() nor reset() sends a request of its own.
        QCOMPARE(server->received.size(), 3);
        QVERIFY(!server->received[0].hasCookie);
        QCOMPARE(server->received[1].cookie, QByteArray("W_TOKEN=tok=en;"));
        QVERIFY(!server->received[2].hasCookie);
    }

    // While the window builds its first frame nothing leaves; afterwards every request made meanwhile does.
    void requestsWaitForTheFirstFrame()
    {
        FirstFrame::instance().hold();
        // Both tasks are started but not yet waited for; waiting here would run into the 20 second
        // limit, since nothing leaves while the frame is held.
        auto first = apiClient().get(QStringLiteral("/first"));
        auto second = apiClient().post(QStringLiteral("/second"));
        // Keeps the event loop running, so a request that ignored the hold would have time to
        // reach the server.
        QTest::qWait(300);
        // Read before release() but compared after it. A failing QCOMPARE leaves the function at
        // once, and the process-wide hold would then stay on for the tests that follow.
        const qsizetype whileHeld = server->received.size();
        FirstFrame::instance().release();
        QCOMPARE(whileHeld, 0);
        QVERIFY(testing::waitFor(std::move(first), 20000).has_value());
        QVERIFY(testing::waitFor(std::move(second), 20000).has_value());
        QCOMPARE(server->count(QStringLiteral("/first")), 1);
        QCOMPARE(server->count(QStringLiteral("/second")), 1);
        // Open again: a request leaves at once.
        QVERIFY(ExResponse::isOk(get(QStringLiteral("/third"))));
    }

    // Cookies that the service sets never replace or outlive the session header.
    void cookiesFromAnswersAreNotKept()
    {
        // One planted cookie has the session's own name and one a different name, to catch both
        // replacing and adding.
        server->script("/set", ScriptedAnswer{200, "application/json", envelope("ok"), 0,
                                              {{"Set-Cookie", "W_TOKEN=planted; Path=/"}, {"Set-Cookie", "other=1"}}});
        get("/set");
        get("/a");
        UserService::to().setToken("mine");
        get("/set");
        get("/b");
        UserService::to().reset();
        get("/c");
        // The requests arrive as /set, /a, /set, /b, /c. Index 1 shows that nothing was kept
        // without a session, index 3 that the header holds our token alone, without "other=1", and
        // index 4 that nothing comes back after reset().
        QCOMPARE(server->received.size(), 5);
        QVERIFY(!server->received[1].hasCookie);
        QCOMPARE(server->received[3].cookie, QByteArray("W_TOKEN=mine;"));
        QVERIFY(!server->received[4].hasCookie);
    }

    void queryAndBodiesAsSent()
    {
        get("/client/purchasedIp/list",
            {{"mealIpType", qint64(4)}, {"country", QueryValue{}}, {"region", QueryValue{}}, {"ip", QString()}});
        get("/client/region/flowMeal", {{"countryCode", QStringLiteral("New York")}, {"hasRegion", true}});
        get("/client/subAccount/list", {}, JsonFields{{"ipType", 1}});
        // The fields must be sent in the order written here. A QJsonObject would sort them by name
        // and put "code" first, and the byte comparison below would fail.
        const JsonFields registration{{"username", "13800000000"},
                                      {"password", "p w"},
                                      {"code", "123456"},
                                      {"promotionLink", "0ec819"}};
        testing::waitFor(apiClient().post("/web/auth/register", registration), 20000);
        testing::waitFor(apiClient().post("/web/auth/logout"), 20000);

        const QList<testing::ReceivedRequest>& seen = server->received;
        QCOMPARE(seen.size(), 5);
        // Empty values appear as bare names, but the empty text as "ip=", so the service can tell
        // the two apart.
        QCOMPARE(seen[0].rawQuery, QByteArray("mealIpType=4&country&region&ip="));
        QCOMPARE(seen[1].rawQuery, QByteArray("countryCode=New+York&hasRegion=true"));
        // A GET may carry a JSON body here, and must then send its content type too.
        QCOMPARE(seen[2].method, QByteArray("GET"));
        QCOMPARE(seen[2].body, QByteArray("{\"ipType\":1}"));
        QCOMPARE(seen[2].contentType, QByteArray("application/json"));
        QCOMPARE(seen[3].body,
                 QByteArray("{\"username\":\"13800000000\",\"password\":\"p w\",\"code\":\"123456\",\"promotionLink\":\"0ec819\"}"));
        QCOMPARE(seen[4].method, QByteArray("POST"));
        // A POST without fields sends no bytes at all, not an empty object.
        QVERIFY(seen[4].body.isEmpty());
    }

    // Every hidden value contains the word "secret", so one search at the end covers the cookie,
    // the answer's token, and the passwords at the top level, in nested objects and inside an
    // array.
    void secretsNeverReachTheLog()
    {
        UserService::to().setToken("cookie-secret-1");
        server->script("/web/auth/login",
                       ScriptedAnswer{200, "application/json",
                                      envelope(QJsonObject{{"token", "token-secret-2"},
                                                           {"nested", QJsonArray{QJsonObject{{"authPassword", "sub-secret-3"}}}}})});
        testing::waitFor(apiClient().post("/web/auth/login", JsonFields{{"username", "13800138000"},
                                                                        {"password", "password-secret-4"}}),
                         20000);
        testing::waitFor(apiClient().post("/web/auth/resetPwd",
                                          JsonFields{{"newPwd", "secret-5"},
                                                     {"newPwdConfirm", "secret-6"},
                                                     {"deep", QJsonObject{{"password", "secret-7"}}}}),
                         20000);
        const QString output = logLines.join('\n');
        // Without this the search for "secret" would also succeed on an empty log.
        QVERIFY2(output.contains("*** Request ***") && output.contains("*** Response ***"), qPrintable(output));
        // The user name is not masked and stays readable in the log.
        QVERIFY(output.contains("13800138000"));
        // The cookie's name stays and its value is replaced by six asterisks.
        QVERIFY(output.contains("W_TOKEN=******;"));
        QVERIFY2(!output.contains("secret"), qPrintable(output));
    }

    void untrustedCertificateSendsNothing()
    {
        // The server's CA is not the one the client trusts.
        const auto trustedCa = sandbox::loadOrCreateIdentity(folder.filePath("trusted"), nullptr);
        const auto other = sandbox::loadOrCreateIdentity(folder.filePath("other"), nullptr);
        QVERIFY(trustedCa && other);
        // Replaces the plain server from init(). The certificate is set before start(), so the
        // server speaks TLS from its first connection.
        server = std::make_unique<FakeServer>();
        server->sslSetup(other->certificate, other->key);
        QVERIFY(server->start() != 0);
        setUpProgram(server->origin("https"), trustedCa->caFile);
        const ApiResponse response = testing::waitFor(
            apiClient().post("/web/auth/login", JsonFields{{"password", "x"}}), 20000).value_or(ApiResponse{});
        QVERIFY(!ExResponse::isOk(response));
        QVERIFY(!response.code);
        // The handshake fails before any HTTP data is written, so the password in the body does
        // not leave the client.
        QVERIFY(server->received.isEmpty());
        // To the user a refused certificate looks like any other transport failure.
        QCOMPARE(toasts->warnings, QStringList{network});

        // The same server trusted through the extra CA.
        setUpProgram(server->origin("https"), other->caFile);
        QVERIFY(ExResponse::isOk(get("/trusted")));
    }

    // HTTP/2 answers carry no reason phrase: a malformed 2xx must fail there too. An independent HTTP/2
    // server serves the answers as files.
    void malformedAnswersFailOverHttp2()
    {
        const QString nghttpd = QStandardPaths::findExecutable("nghttpd", {"/usr/sbin", "/usr/bin"});
        QVERIFY2(!nghttpd.isEmpty(), "nghttpd is missing (scripts/install-deps installs nghttp2-server)");
        const QString identityFolder = folder.filePath("h2");
        const auto identity = sandbox::loadOrCreateIdentity(identityFolder, nullptr);
        QVERIFY(identity);
        QTemporaryDir pages;
        // File name, content, and whether isOk() should accept it. The good envelope shows that
        // the others fail because of their content and not because of the server.
        const QList<std::tuple<QString, QByteArray, bool>> answers{
            {"envelope.json", envelope("fine"), true},
            {"page.html", "<html><body>maintenance</body></html>", false},
            {"array.json", "[1,2]", false},
            {"code-as-text.json", R"({"code":"200","message":"","data":5})", false},
        };
        for (const auto& [name, body, ok] : answers) {
            QFile file(pages.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(body) == body.size());
        }
        // Maps the file extensions to content types, so the .json files arrive as JSON and
        // page.html as HTML.
        QFile types(pages.filePath("mime.types"));
        QVERIFY(types.open(QIODevice::WriteOnly) && types.write("application/json json\ntext/html html\n") > 0);
        // Closing writes the buffered text to disk before nghttpd reads the file.
        types.close();

        // Finds a free port; it has to be closed again so that nghttpd can listen on it.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        QProcess h2;
        // Puts the error output into the same stream, so the message for a failed start below
        // includes it.
        h2.setProcessChannelMode(QProcess::MergedChannels);
        h2.start(nghttpd, {"--address=127.0.0.1", "--htdocs=" + pages.path(), "--mime-types-file=" + types.fileName(),
                           QString::number(port), identityFolder + "/server-key.pem", identityFolder + "/server.pem"});
        QVERIFY(h2.waitForStarted());
        QTcpSocket knock;
        QDeadlineTimer ready(5000);
        // A started process may not be listening yet, so this tries to connect until it succeeds,
        // five seconds have passed or the process has ended. abort() brings the socket back to the
        // unconnected state, which a new attempt needs.
        do {
            knock.abort();
            knock.connectToHost(QHostAddress::LocalHost, port);
        } while (!knock.waitForConnected(100) && !ready.hasExpired() && h2.state() == QProcess::Running);
        QVERIFY2(knock.state() == QAbstractSocket::ConnectedState, h2.readAll().constData());
        knock.abort();

        const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(port);
        setUpProgram(origin, identity->caFile);
        // ApiResponse does not tell which protocol was used. A separate manager with the client's
        // TLS settings therefore checks first that this server is really reached over HTTP/2; over
        // HTTP/1.1 the loop below could pass without testing what it is meant to.
        QNetworkAccessManager direct;
        QNetworkRequest request(QUrl(origin + "/envelope.json"));
        request.setSslConfiguration(apiClient().tlsConfiguration());
        QNetworkReply* reply = direct.get(request);
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
        reply->deleteLater();

        for (const auto& [name, body, ok] : answers) {
            const ApiResponse response = get("/" + name);
            QVERIFY2(ExResponse::isOk(response) == ok, qPrintable(name));
            // The code is 200 for the broken answers too, so it alone does not show success;
            // isOk() has to be asked.
            QCOMPARE(response.code.value_or(-1), 200);
        }
        QVERIFY(toasts->warnings.isEmpty());
        // The server would otherwise run on. Waiting for its end lets the QProcess be destroyed
        // without a running child.
        h2.kill();
        h2.waitForFinished();
    }

    // Goes through three program starts: without a token, with one that is accepted, and with one
    // that cannot be checked.
    void sessionAtStart()
    {
        // First start: no token, no request, the session reset once (the key holds an empty text).
        QVERIFY(server->received.isEmpty());
        QCOMPARE(store->value("token"), QJsonValue(""));
        QVERIFY(!UserService::to().myAccount());

        // A stored token the service accepts: the account shows and the page data load starts.
        setUpProgram(server->origin(), {}, false);
        // Has to come before the first UserService::to(), which reads the stored token as the
        // session starts.
        store->setString("token", "good");
        server->script("/client/index/customer", ScriptedAnswer{200, "application/json", envelope("13800138000")});
        server->script("/client/index/available", ScriptedAnswer{200, "application/json", envelope("12.50")});
        UserService& user = UserService::to();
        // The start runs asynchronously, so these checks retry while the event loop delivers the
        // answers.
        QTRY_COMPARE(user.myAccount(), std::optional<QString>("13800138000"));
        QTRY_COMPARE(server->count("/client/index/available"), 3);
        // The amount is filled in after its answer has been handled, which can be later than the
        // server counting the request.
        QTRY_COMPARE(ProxyListConfigController::to().remainingAmounts().value(0), std::optional<QString>("12.50"));
        QCOMPARE(server->count("/client/region/risk"), 1);
        QCOMPARE(store->value("token"), QJsonValue("good"));

        // A stored token and no network: the token is cleared, the network toast is the only message.
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        setUpProgram(nowhere, {}, false);
        store->setString("token", "good");
        UserService::to();
        QTRY_COMPARE(store->value("token"), QJsonValue(""));
        QCOMPARE(toasts->warnings, QStringList{network});
        // Unlike a 401, a missing network clears the token without opening the login dialog.
        QVERIFY(login->opened.isEmpty());
    }

    // Runs the whole cycle of login, account request and logout against a separate process, where
    // the answers are not written by the test.
    void againstTheSandbox()
    {
        testing::SandboxProcess sandbox(testing::sandboxProgram());
        QVERIFY2(sandbox.start(), qPrintable(sandbox.output().join('\n')));
        // The origin and the CA file are read once start() has succeeded.
        setUpProgram(sandbox.apiOrigin, sandbox.caFile);
        const ApiResponse signedIn = testing::waitFor(apiClient().post("/web/auth/login",
                                                                       JsonFields{{"username", "13800138000"},
                                                                                  {"password", "netvane123"}}),
                                                      20000)
                                         .value_or(ApiResponse{});
        QVERIFY(ExResponse::isOk(signedIn));
        UserService& user = UserService::to();
        // The dereference relies on the isOk() check above, which holds only if data is present.
        user.setToken(signedIn.data->toObject().value("token").toString());
        QCOMPARE(testing::waitFor(user.getMyAccount(), 20000), std::optional<bool>(true));
        QCOMPARE(user.myAccount(), std::optional<QString>("13800138000"));

        // Logged out on the service's side: the next account request ends the session here.
        testing::waitFor(apiClient().post("/web/auth/logout"), 20000);
        // The logout was sent straight through the client, so the token is still set here. The
        // account request is rejected, gives false, and leaves the token empty and one login
        // opening recorded.
        QCOMPARE(testing::waitFor(user.getMyAccount(), 20000), std::optional<bool>(false));
        QCOMPARE(user.token(), QString());
        QCOMPARE(login->opened, QList<bool>{true});
        QVERIFY(toasts->warnings.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_api_client.moc"
