// The connection service's state machine, against scripted service answers and fake plug-in channels.
#include "FakeServer.h"
#include "PluginHost.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "TaskWait.h"
#include "base/DetachedTask.h"
#include "base/KeyValueStore.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "platform/UrlLauncher.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using testing::ScriptedAnswer;
using testing::envelope;
using namespace netvane::host;

namespace
{

// The last value is cbiId, the purchased-IP id: the dynamic line has none, the two static ones
// carry 1001 and 1002. The dynamic line also has an empty address text.
const AccEntity dynamicLine{"127.0.0.1", 31212, "customer-demo01", "Demo01pass", "", std::nullopt};
const AccEntity staticLine{"127.0.0.2", 40001, "st1001", "St1001pass", QStringLiteral("美国/纽约"), 1001};
const AccEntity otherStaticLine{"127.0.0.3", 40002, "st1002", "St1002pass", QStringLiteral("美国/加利福尼亚"), 1002};

} // namespace

// Runs AccelerateService inside a whole program set up anew for each test: service requests go to
// a scripted FakeServer, plug-in calls to lambdas on a PluginHost, and toasts, dialogs, login and
// browser to recorders. A test starts or ends a connection, lets the event loop run until
// settlesAt() is true, and then compares states, recorded calls and warnings.
class TestAccelerateService : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testing::FakeServer> server;
    std::unique_ptr<QTemporaryDir> folder;
    // The registry owns the four recorders; these pointers are borrowed and set anew by init().
    testing::RecordingToasts* toasts = nullptr;
    testing::RecordingDialogs* dialogs = nullptr;
    testing::RecordingLogin* login = nullptr;
    testing::RecordingBrowser* browser = nullptr;
    QStringList tunnelCalls;
    QString tunnelReply;
    bool coreRunning = true;
    bool runningCallFails = false; // "isRunning" answers an error
    std::unique_ptr<MethodResult> endWait; // a "waitForEnd" call, answered when the test ends the engine
    // The config file as it read when startProxy was called, so it shows what the tunnel would
    // have been given at that moment.
    QString configText;
    // Zero answers within the call; a larger value holds the answer back by that many
    // milliseconds, which keeps the service in the step a test wants to interrupt.
    int startProxyDelayMs = 0;
    int stopProxyDelayMs = 0;

    AccelerateService& service() { return AccelerateService::to(); }

    // Sets the flag once the awaited ring run lets its waiter go. The coroutine keeps only the
    // pointer, so the flag has to live until then.
    QCoro::Task<> ringTo(double target, bool* done)
    {
        co_await AccelerateService::to().connectProgress().setCircleProgress(target);
        *done = true;
    }

    // Connects and waits until the machine is back at rest (connected or disconnected).
    void connectLine(const AccEntity& entity, int kind, bool dynamic)
    {
        // In these tests the flag is true for kind 0 and false for 1 and 2. It is separate from
        // the kind, so both are given for each connect.
        service().isDynamicLine = dynamic;
        testing::waitForVoid(service().connect(entity, kind));
    }

    // True once the state matches and the ring stands still, false after 10 s without that. If
    // both hold already it returns at once, so a test that expects no further change has to add a
    // wait of its own.
    bool settlesAt(ConnectState state)
    {
        const auto atRest = [&] {
            return service().connectState() == state && !AccelerateService::to().connectProgress().isAnimating();
        };
        QDeadlineTimer deadline(10000);
        while (!atRest() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        return atRest();
    }

private slots:
    void init()
    {
        server = std::make_unique<testing::FakeServer>();
        QVERIFY(server->start() != 0);
        folder = std::make_unique<QTemporaryDir>();
        tunnelCalls.clear();
        endWait.reset();
        tunnelReply = "OK";
        coreRunning = true;
        runningCallFails = false;
        configText.clear();
        startProxyDelayMs = 0;
        stopProxyDelayMs = 0;

        // The host gets its handlers before setUpProgram() takes it over, so a plug-in call made
        // during start-up already finds an answer.
        auto host = std::make_unique<PluginHost>();
        MethodChannel(host->programRegistrar(), "px_plugin")
            .setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                // Recorded before it is answered, so a call that is held back or refused is in the
                // list as well.
                tunnelCalls << QString::fromStdString(call.method);
                if (call.method == "startProxy") {
                    // startProxy has to bring a map with a string under configPath. The file must
                    // be written by now, since its text is read here and not later.
                    const auto& path = *call.arguments.getIf<EncodableMap>()->at("configPath").getIf<std::string>();
                    QFile file(QString::fromStdString(path));
                    file.open(QIODevice::ReadOnly);
                    configText = QString::fromUtf8(file.readAll());
                    if (startProxyDelayMs == 0)
                        return result->success(tunnelReply.toStdString());
                    // The timer's lambda shares ownership of the result and so keeps it alive
                    // until the delay is over. The reply text is copied now; a later change of
                    // tunnelReply does not reach it.
                    std::shared_ptr<MethodResult> later(std::move(result));
                    QTimer::singleShot(startProxyDelayMs, this,
                                       [later, reply = tunnelReply.toStdString()] { later->success(reply); });
                    return;
                }
                if (call.method == "waitForEnd") {
                    // Held unanswered, as for an engine that keeps running. A further waitForEnd
                    // replaces the one held.
                    endWait = std::move(result);
                    return;
                }
                if (call.method == "isRunning" && runningCallFails)
                    return result->error("broken", "the core did not answer");
                if (call.method == "stopProxy" && stopProxyDelayMs > 0) {
                    std::shared_ptr<MethodResult> later(std::move(result));
                    QTimer::singleShot(stopProxyDelayMs, this, [later] { later->success(true); });
                    return;
                }
                // isRunning tells the test's flag; loadLibrary, an undelayed stopProxy and other
                // names get true.
                result->success(call.method == "isRunning" ? coreRunning : true);
            });
        MethodChannel(host->programRegistrar(), "px_process_plugin")
            .setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> result) {
                result->success(std::string("fake process proxy"));
            });
        testing::setUpProgram(folder->path(), server->origin(), {}, std::move(host));
        ServiceRegistry& registry = ServiceRegistry::instance();
        // The pages opened from the dialogs carry this value, as in token=T.
        registry.find<KeyValueStore>().setString("token", "T");
        auto toastFake = std::make_unique<testing::RecordingToasts>();
        toasts = toastFake.get();
        registry.putInstance<ToastPresenter>(std::move(toastFake));
        auto dialogFake = std::make_unique<testing::RecordingDialogs>();
        dialogs = dialogFake.get();
        registry.putInstance<DialogPresenter>(std::move(dialogFake));
        auto loginFake = std::make_unique<testing::RecordingLogin>();
        login = loginFake.get();
        registry.putInstance<LoginPresenter>(std::move(loginFake));
        auto browserFake = std::make_unique<testing::RecordingBrowser>();
        browser = browserFake.get();
        registry.putInstance<UrlLauncher>(std::move(browserFake));

        // A signed-in, certified account in a fine region with traffic and usable IPs.
        server->script("/client/index/customer", ScriptedAnswer{200, "application/json", envelope("13800138000")});
        server->script("/client/customer/realName", ScriptedAnswer{200, "application/json", envelope(true)});
        server->script("/client/index/available", ScriptedAnswer{200, "application/json", envelope("50.00")});
        server->script("/client/purchasedIp/check-status", ScriptedAnswer{200, "application/json", envelope(true)});
        server->script("/client/region/risk", ScriptedAnswer{200, "application/json", envelope(true)});
        server->script("/client/index/ip", ScriptedAnswer{200, "application/json", envelope("203.0.113.9")});
        server->script("/client/purchasedIp/list", ScriptedAnswer{200, "application/json", envelope(QJsonArray())});
        // A ring run of 20 ms keeps the many connects of these tests short; a test that needs
        // overlapping runs sets its own duration.
        AccelerateService::to().connectProgress().progressCtrl().setDuration(20);
        AccelerateService::to();
        // Loading the library is the one plug-in call of start-up, so each test begins from this
        // known list.
        QTRY_COMPARE(tunnelCalls, QStringList{"loadLibrary"});
        QTRY_VERIFY(UserService::to().myAccount().has_value());
        // The restored session loads the page's data, the static list among them: let that pass first.
        QTRY_COMPARE(server->count("/client/purchasedIp/list"), 1);
        testing::settle();
    }

    void cleanup()
    {
        endWait.reset(); // answered while the service still waits for it
        testing::tearDownProgram();
    }

    // Without an account the attempt ends before the tunnel is started: the login opens once and
    // the state returns to disconnected.
    void withoutASessionTheLoginOpens()
    {
        UserService::to().reset();
        connectLine(dynamicLine, 0, true);
        QCOMPARE(login->opened.size(), 1);
        QVERIFY(settlesAt(ConnectState::disconnected));
        QVERIFY(!tunnelCalls.contains("startProxy"));
    }

    // Follows one connection through its whole life: what a connected line shows and stores, and
    // what is cleared or kept when the user ends it.
    void connectsCountsAndDisconnects()
    {
        connectLine(staticLine, 1, false);
        QVERIFY(settlesAt(ConnectState::connected));
        QCOMPARE(service().proxyIp(), std::optional<QString>("127.0.0.2"));
        QCOMPARE(service().proxyAddress(), std::optional<QString>(QStringLiteral("美国/纽约")));
        QCOMPARE(service().localIp(), std::optional<QString>("203.0.113.9"));
        QCOMPARE(service().lineType(), 1);
        QVERIFY(configText.contains("Socks = socks,127.0.0.2,40001,username = st1001,password = St1001pass,"
                                    "udp-over-tcp = false"));
        QVERIFY(configText.contains("dns-server=223.5.5.5,223.6.6.6"));
        for (const QString& host : DeploymentSettings::builtIn().bypassHosts())
            QVERIFY(configText.contains("DOMAIN-KEYWORD," + host + ",Direct"));
        QCOMPARE(AccelerateService::to().connectProgress().circleProgress(), 1.0);

        // Milliseconds since the epoch, taken when the line came up; the shown duration has to
        // agree with it.
        const qint64 since = ServiceRegistry::instance().find<KeyValueStore>().value("connectedTime").toInteger();
        QVERIFY(since > 0);
        // Whole seconds since the connection, each one shown from its second on: a tick that came a little
        // early would leave the count a second behind until the next.
        for (qint64 elapsed = 0; elapsed < 2300; QTest::qWait(10)) {
            elapsed = QDateTime::currentMSecsSinceEpoch() - since;
            // The first 300 ms of each second are left out, as the tick may still be on its way:
            // at 1050 ms nothing is compared, at 1310 ms the count has to be 1. The loop runs to
            // 2300 ms, so the count is also seen at 2.
            if (elapsed % 1000 >= 300)
                QCOMPARE(service().connectedDuration(), static_cast<int>(elapsed / 1000));
        }

        testing::waitForVoid(service().disconnect());
        // disconnect() returns while the line is still closing; the rest follows from the event
        // loop, hence the wait.
        QCOMPARE(service().connectState(), ConnectState::closing);
        QVERIFY(settlesAt(ConnectState::disconnected));
        QCOMPARE(tunnelCalls.last(), QString("stopProxy"));
        QCOMPARE(service().connectedDuration(), 0);
        QCOMPARE(ServiceRegistry::instance().find<KeyValueStore>().value("connectedTime"), QJsonValue(0));
        QVERIFY(!service().accEntity() && !service().proxyIp());
        // The public address belongs to the machine and not to the line, so it stays.
        QCOMPARE(service().localIp(), std::optional<QString>("203.0.113.9"));
        QCOMPARE(AccelerateService::to().connectProgress().circleProgress(), 0.0);
        QVERIFY(toasts->warnings.isEmpty());
    }

    // Each row makes one step say no and names the dialog and page that follow. On the order pages
    // packageType is the kind plus one: kind 0 opens 1, kind 1 opens 2, kind 2 opens 3.
    void refusedConnections_data()
    {
        QTest::addColumn<QString>("path");       // the answer that refuses
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("withCbiId");
        QTest::addColumn<QString>("dialog");     // empty: no dialog
        QTest::addColumn<QString>("confirmOpens");
        QTest::newRow("not certified") << "/client/customer/realName" << envelope(false) << 0 << false
                                       << QStringLiteral("您还未进行实名认证！点击下方按钮前往官网完成认证，即可使用!")
                                       << "/zh-CN/personal/realName?token=T";
        QTest::newRow("no traffic left") << "/client/index/available" << envelope("0.00") << 0 << false
                                         << QStringLiteral("当前无可用流量，请先购买套餐")
                                         << "/zh-CN/packageOrder?packageType=1&token=T";
        QTest::newRow("static IP expired") << "/client/purchasedIp/check-status" << envelope(false) << 1 << true
                                           << QStringLiteral("当前线路已过期，请先购买线路")
                                           << "/zh-CN/packageOrder?packageType=2&token=T";
        QTest::newRow("data-center IP expired") << "/client/purchasedIp/check-status" << envelope(false) << 2 << true
                                                << QStringLiteral("当前线路已过期，请先购买线路")
                                                << "/zh-CN/packageOrder?packageType=3&token=T";
        QTest::newRow("no purchased-IP id") << "" << QByteArray() << 1 << false
                                            << QStringLiteral("当前线路已过期，请先购买线路")
                                            << "/zh-CN/packageOrder?packageType=2&token=T";
        QTest::newRow("restricted region") << "/client/region/risk" << envelope(false) << 1 << true
                                           << QStringLiteral("请在非大陆环境下使用") << "";
        // The one row without a dialog; the test takes the empty dialog as the sign to let the
        // tunnel answer UNAUTHORIZED.
        QTest::newRow("tunnel refuses") << "" << QByteArray() << 1 << true << "" << "";
    }

    void refusedConnections()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, data);
        QFETCH(int, kind);
        QFETCH(bool, withCbiId);
        QFETCH(QString, dialog);
        QFETCH(QString, confirmOpens);
        if (!path.isEmpty())
            server->script(path, ScriptedAnswer{200, "application/json", data});
        server->script("/client/region/whiteIp", ScriptedAnswer{200, "application/json", envelope(false)});
        if (dialog.isEmpty())
            tunnelReply = "UNAUTHORIZED";
        AccEntity entity = kind == 0 ? dynamicLine : staticLine;
        // Without an id there is nothing to ask about: the line counts as expired and no
        // check-status request is sent, which the count below confirms.
        if (!withCbiId)
            entity.cbiId.reset();
        // Start-up has already loaded the list once, so only the increase over these counts is
        // compared.
        const int checks = server->count("/client/purchasedIp/check-status");
        const int lists = server->count("/client/purchasedIp/list");
        connectLine(entity, kind, kind == 0);
        QVERIFY(settlesAt(ConnectState::disconnected));

        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("连接失败")});
        QCOMPARE(dialogs->shown.size(), dialog.isEmpty() ? 0 : 1);
        QVERIFY(!service().accEntity());
        if (dialog.isEmpty()) {
            QVERIFY(tunnelCalls.contains("startProxy"));
            return;
        }
        QCOMPARE(dialogs->shown[0].message, dialog);
        QVERIFY(!tunnelCalls.contains("startProxy"));
        if (!withCbiId)
            QCOMPARE(server->count("/client/purchasedIp/check-status"), checks);
        if (path == "/client/purchasedIp/check-status") {
            // The list of the line's kind reloads: static residential, or data center (always type 3).
            QTRY_COMPARE(server->count("/client/purchasedIp/list"), lists + 1);
            // Searched from the newest request back, as the start-up load of the same path comes
            // earlier in the list.
            const auto reload = std::find_if(server->received.crbegin(), server->received.crend(),
                                             [](const auto& r) { return r.path == "/client/purchasedIp/list"; });
            QCOMPARE(reload->rawQuery, QByteArray(kind == 2 ? "mealIpType=3&country&region&ip=" : "country&region&ip="));
        }
        // The confirm action may be unset; the restricted-region row passes either way as long as
        // no page opens.
        if (dialogs->shown[0].options.onConfirm)
            dialogs->shown[0].options.onConfirm();
        if (confirmOpens.isEmpty()) {
            QVERIFY(browser->opened.isEmpty());
            return;
        }
        // The site's origin is read once per program run; the page and its query are what matter here.
        QTRY_COMPARE(browser->opened.size(), 1);
        const QUrl opened(browser->opened[0]);
        QCOMPARE(opened.path() + "?" + opened.query(QUrl::FullyEncoded), confirmOpens);
    }

    // With the service unreachable the checks get no answer: the attempt fails with the network toast
    // once and "连接失败", and nothing the service did not say (not certified, expired, buy), while the
    // bought IPs and the remaining amounts shown stay.
    void aServiceThatDoesNotAnswerClaimsNothing_data()
    {
        QTest::addColumn<bool>("answeredBefore"); // a connection went through before the service went away
        QTest::addColumn<int>("kind");
        QTest::newRow("never certified, dynamic line") << false << 0;
        QTest::newRow("certified before, dynamic line") << true << 0;
        QTest::newRow("certified before, static line") << true << 1;
    }

    void aServiceThatDoesNotAnswerClaimsNothing()
    {
        QFETCH(bool, answeredBefore);
        QFETCH(int, kind);
        // Two bought IPs, so that a list emptied by the failed attempt would show below.
        QJsonArray rows;
        for (int n = 1; n <= 2; ++n)
            rows.append(QJsonObject{{"cbiId", 1000 + n}, {"ip", QString("127.0.0.%1").arg(n)}, {"port", 40000 + n}});
        server->script("/client/purchasedIp/list", ScriptedAnswer{200, "application/json", envelope(rows)});
        // A wait that runs out counts as false here, and as true in the negated check at the end,
        // so a timeout fails the test in both places.
        QVERIFY(testing::waitFor(StaticResidentController::to().getViewData()).value_or(false));
        QVERIFY(testing::waitFor(ProxyListConfigController::to().getAllRemainingTraffic()).value_or(false));
        const auto amounts = ProxyListConfigController::to().remainingAmounts();
        QCOMPARE(amounts.value(0), std::optional<QString>("50.00"));
        if (answeredBefore) {
            connectLine(staticLine, 1, false);
            QVERIFY(settlesAt(ConnectState::connected));
            testing::waitForVoid(service().disconnect());
            QVERIFY(settlesAt(ConnectState::disconnected));
        }

        // Listening on a free port and closing it again gives a local address where nothing
        // listens, so requests to it are refused and need not run into the client's timeout.
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost));
        const quint16 port = gone.serverPort();
        gone.close();
        apiClient().configure(QStringLiteral("http://127.0.0.1:%1").arg(port), {}, ApiClient::defaultTimeout);
        QTest::qWait(ApiClient::networkToastMs); // no toast of the set-up is still up
        toasts->warnings.clear();
        const int startsBefore = tunnelCalls.count("startProxy");
        connectLine(kind == 0 ? dynamicLine : staticLine, kind, kind == 0);
        QVERIFY(settlesAt(ConnectState::disconnected));
        // Order and number both count: one network toast for the whole attempt, then the failed
        // connection.
        QCOMPARE(toasts->warnings, (QStringList{QStringLiteral("网络不给力，请稍后重试"), QStringLiteral("连接失败")}));
        QVERIFY(dialogs->shown.isEmpty());
        QCOMPARE(tunnelCalls.count("startProxy"), startsBefore);
        QTest::qWait(100); // a reload of the list would have started by now
        QCOMPARE(StaticResidentController::to().ipList().size(), 2);

        QVERIFY(!testing::waitFor(ProxyListConfigController::to().getAllRemainingTraffic()).value_or(true));
        QCOMPARE(ProxyListConfigController::to().remainingAmounts(), amounts);
    }

    void failedRegionRequestCountsAsNoRisk()
    {
        // An error answer is not taken for a no: with status 500 and no data the line connects,
        // and the follow-up request to whiteIp is not made.
        server->script("/client/region/risk", ScriptedAnswer{500, "application/json", envelope(QJsonValue::Null)});
        connectLine(staticLine, 1, false);
        QVERIFY(settlesAt(ConnectState::connected));
        QCOMPARE(server->count("/client/region/whiteIp"), 0);
        QVERIFY(!service().isRiskRegion());
    }

    void requestsDuringTheRingAreDropped()
    {
        service().isDynamicLine = false;
        // launch() does not wait, so the second request arrives while the first is under way. It
        // is dropped and not queued: the first line is the one connected, with a single
        // startProxy.
        launch(service().connect(staticLine, 1), QStringLiteral("first"));
        launch(service().connect(otherStaticLine, 1), QStringLiteral("second"));
        QVERIFY(settlesAt(ConnectState::connected));
        QCOMPARE(*service().accEntity(), staticLine);
        QCOMPARE(tunnelCalls.count("startProxy"), 1);
    }

    void switchingLines()
    {
        connectLine(staticLine, 1, false);
        QVERIFY(settlesAt(ConnectState::connected));

        // Connecting over a standing connection only asks: the call returns with the dialog open
        // and the old line untouched.
        connectLine(otherStaticLine, 2, false);
        QCOMPARE(dialogs->shown.size(), 1);
        QCOMPARE(dialogs->shown[0].message, QStringLiteral("是否断开当前连接，切换到此线路？"));
        QCOMPARE(dialogs->shown[0].options.titleSize, 14.0);
        QCOMPARE(dialogs->shown[0].options.cancelText, std::optional<QString>(QStringLiteral("取消")));
        QCOMPARE(service().connectState(), ConnectState::connected); // cancelled: nothing changes

        connectLine(otherStaticLine, 2, false);
        QList<ConnectState> states;
        connect(&service(), &AccelerateService::connectStateChanged, this,
                [&] { states << service().connectState(); });
        dialogs->shown.last().options.onConfirm();
        QVERIFY(settlesAt(ConnectState::connected));
        // The old line is fully down before the new one starts: the service passes through
        // disconnected, and the tunnel is stopped once on the way.
        QCOMPARE(states, (QList<ConnectState>{ConnectState::closing, ConnectState::disconnected,
                                              ConnectState::connecting, ConnectState::connected}));
        QCOMPARE(*service().accEntity(), otherStaticLine);
        // The kind passed with the request survives the dialog and replaces the 1 of the old line.
        QCOMPARE(service().lineType(), 2);
        QCOMPARE(tunnelCalls.count("stopProxy"), 1);
        QCOMPARE(dialogs->closed, 1);
    }

    // The switch dialog stays open while the line check finds the line gone: its confirm, during the
    // failure's tear-down or after it, switches nothing and starts no closing beside that tear-down.
    void aSwitchConfirmedAfterTheLineFailed_data()
    {
        QTest::addColumn<bool>("duringTearDown");
        QTest::newRow("while the failure tears down") << true;
        QTest::newRow("once disconnected") << false;
    }

    void aSwitchConfirmedAfterTheLineFailed()
    {
        QFETCH(bool, duringTearDown);
        connectLine(staticLine, 1, false);
        QVERIFY(settlesAt(ConnectState::connected));
        connectLine(otherStaticLine, 2, false);
        QCOMPARE(dialogs->shown.size(), 1);

        // A slow stopProxy keeps the service in the failed state long enough to confirm during it.
        stopProxyDelayMs = 400;
        coreRunning = false;
        // The core is asked once a second, so the failure should show well within 3 s.
        if (duringTearDown)
            QTRY_COMPARE_WITH_TIMEOUT(service().connectState(), ConnectState::failed, 3000);
        else
            QVERIFY(settlesAt(ConnectState::disconnected));
        // Recording starts after the failure: during the tear-down only the step to disconnected
        // is left to see, and once disconnected nothing at all.
        QList<ConnectState> states;
        connect(&service(), &AccelerateService::connectStateChanged, this, [&] { states << service().connectState(); });
        dialogs->shown.last().options.onConfirm();
        QCOMPARE(dialogs->closed, 1);
        QVERIFY(settlesAt(ConnectState::disconnected));
        QTest::qWait(1500); // a closing or a switch would have run by now
        // This is QObject::disconnect, which unhooks the recorder before its local list goes away;
        // the line itself is ended by service().disconnect().
        disconnect(&service(), &AccelerateService::connectStateChanged, this, nullptr);
        QCOMPARE(states, duringTearDown ? QList<ConnectState>{ConnectState::disconnected} : QList<ConnectState>{});
        QCOMPARE(tunnelCalls.count("startProxy"), 1);
        QCOMPARE(tunnelCalls.count("stopProxy"), 1);
        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("连接失败")});
        QVERIFY(dialogs->shown.size() == 1);
        QCOMPARE(AccelerateService::to().connectProgress().circleProgress(), 0.0);
    }

    // A waiter on the ring resumes when its own run ends, also when a later run replaced it or it was
    // stopped: a stopped animation emits no finished().
    void aRingRunThatIsReplacedOrStoppedEndsItsWaiter()
    {
        ConnectProgress& ring = AccelerateService::to().connectProgress();
        // Longer than the 20 ms of init(), so the second run starts while the first is on its way.
        // The 500 ms waits below are shorter than a full run, so a waiter that resumes within them
        // was let go by the replacement or the stop.
        ring.progressCtrl().setDuration(1000);
        bool first = false;
        bool second = false;
        launch(ringTo(0.4, &first), QStringLiteral("first run"));
        launch(ringTo(1, &second), QStringLiteral("second run"));
        QTRY_VERIFY_WITH_TIMEOUT(first, 500);
        QVERIFY(!second && ring.isAnimating());
        QTRY_VERIFY_WITH_TIMEOUT(second, 3000);
        QCOMPARE(ring.circleProgress(), 1.0);

        bool stopped = false;
        // The ring stands at 1 by now, so a run to 0 has a way to go and is still moving when it
        // is stopped.
        launch(ringTo(0, &stopped), QStringLiteral("stopped run"));
        ring.progressCtrl().stop();
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 500);
    }

    void aLineThatStopsCarryingTrafficFails()
    {
        connectLine(dynamicLine, 0, true);
        QVERIFY(settlesAt(ConnectState::connected));
        // At least one question has been answered yes before the answer changes, so the failure
        // below is due to the change.
        QTRY_VERIFY_WITH_TIMEOUT(tunnelCalls.contains("isRunning"), 3000);
        QVERIFY(toasts->warnings.isEmpty());

        coreRunning = false;
        QVERIFY(settlesAt(ConnectState::disconnected));
        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("连接失败")});
        QCOMPARE(tunnelCalls.count("stopProxy"), 1);
        QVERIFY(!service().accEntity() && !service().proxyIp());
    }

    // The core tells at once that its engine ended by itself: the line fails then, although the
    // once-a-second question would still be answered yes.
    void aLineWhoseEngineEndsFailsAtOnce()
    {
        connectLine(dynamicLine, 0, true);
        QVERIFY(settlesAt(ConnectState::connected));
        QTRY_VERIFY_WITH_TIMEOUT(endWait, 3000);
        // True says that the engine ended. coreRunning is still true, so the failure has to come
        // from this answer.
        endWait->success(true);
        QVERIFY(settlesAt(ConnectState::disconnected));
        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("连接失败")});
        QCOMPARE(tunnelCalls.count("stopProxy"), 1);

        // After a disconnect by the user the watch's answer (false) changes nothing.
        connectLine(dynamicLine, 0, true);
        QVERIFY(settlesAt(ConnectState::connected));
        QTRY_VERIFY_WITH_TIMEOUT(endWait, 3000);
        // Taken out of the member so that it stays unanswered through the disconnect and can be
        // answered afterwards.
        const auto ended = std::move(endWait);
        testing::waitForVoid(service().disconnect());
        QVERIFY(settlesAt(ConnectState::disconnected));
        ended->success(true);
        QTest::qWait(100);
        QCOMPARE(service().connectState(), ConnectState::disconnected);
        // Still the one warning from the first half: an end the user asked for is no failure.
        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("连接失败")});
    }

    // A check that cannot tell is not a "no": the whole-machine line stays, as a listed programs' line does.
    void aCheckThatCannotTellKeepsTheLine()
    {
        connectLine(dynamicLine, 0, true);
        QVERIFY(settlesAt(ConnectState::connected));
        runningCallFails = true;
        const int asked = tunnelCalls.count("isRunning");
        // Two further questions, both answered with an error: once the second is asked, the
        // service has dealt with the first and gone on. At one a second this takes about 2 s of
        // the 4 allowed.
        QTRY_VERIFY_WITH_TIMEOUT(tunnelCalls.count("isRunning") >= asked + 2, 4000);
        QCOMPARE(service().connectState(), ConnectState::connected);
        QVERIFY(toasts->warnings.isEmpty());
        QVERIFY(!tunnelCalls.contains("stopProxy"));

        // The same question answered with a plain no ends the line, so the checks were still
        // running after the errors.
        runningCallFails = false;
        coreRunning = false;
        QVERIFY(settlesAt(ConnectState::disconnected));
        QCOMPARE(toasts->warnings, QStringList{QStringLiteral("连接失败")});
    }

    void disconnectWhileConnectingDoesNothing()
    {
        // The 300 ms delay holds the service in connecting while disconnect() is called.
        server->script("/client/customer/realName", ScriptedAnswer{200, "application/json", envelope(true), 300});
        service().isDynamicLine = false;
        launch(service().connect(staticLine, 1), QStringLiteral("connect"));
        QTRY_COMPARE(service().connectState(), ConnectState::connecting);
        testing::waitForVoid(service().disconnect());
        QCOMPARE(service().connectState(), ConnectState::connecting);
        QVERIFY(settlesAt(ConnectState::connected));
    }

    // Logging out while connecting cancels the attempt at whichever step it waits, and nothing stays up.
    void logoutWhileConnecting_data()
    {
        QTest::addColumn<QString>("waitingFor"); // a delayed service path, "startProxy", or "" for the ring
        QTest::newRow("the ring") << "";
        QTest::newRow("the real-name check") << "/client/customer/realName";
        QTest::newRow("the line check") << "/client/purchasedIp/check-status";
        QTest::newRow("the public IP") << "/client/index/ip";
        QTest::newRow("the region check") << "/client/region/risk";
        QTest::newRow("the tunnel start") << "startProxy";
    }

    void logoutWhileConnecting()
    {
        QFETCH(QString, waitingFor);
        // The delayed answer is otherwise the usual one, a text for the public IP and true for the
        // checks, so it is the logout that has to end the attempt.
        const QJsonValue answers = waitingFor == "/client/index/ip" ? QJsonValue("203.0.113.9") : QJsonValue(true);
        if (waitingFor.startsWith('/'))
            server->script(waitingFor, ScriptedAnswer{200, "application/json", envelope(answers), 300});
        if (waitingFor == "startProxy")
            startProxyDelayMs = 300;
        // Start-up may have asked this path already; one more than this means that the attempt has
        // reached it.
        const int before = waitingFor.startsWith('/') ? server->count(waitingFor) : 0;
        QList<ConnectState> states;
        connect(&service(), &AccelerateService::connectStateChanged, this,
                [&] { states << service().connectState(); });

        service().isDynamicLine = false;
        launch(service().connect(staticLine, 1), QStringLiteral("connect"));
        // Waits until the attempt stands at the chosen step. For the ring nothing is awaited, so
        // the logout comes right after the launch.
        if (waitingFor.startsWith('/'))
            QTRY_COMPARE(server->count(waitingFor), before + 1);
        else if (waitingFor == "startProxy")
            QTRY_VERIFY(tunnelCalls.contains("startProxy"));
        QCOMPARE(service().connectState(), ConnectState::connecting);
        UserService::to().reset();

        QVERIFY(settlesAt(ConnectState::disconnected));
        QTest::qWait(500); // every delayed answer has come by now
        QCOMPARE(service().connectState(), ConnectState::disconnected);
        QVERIFY(!states.contains(ConnectState::connected));
        // A tunnel that was started has to be stopped again: one start needs one stop, and an
        // attempt cancelled before the tunnel needs neither.
        QCOMPARE(tunnelCalls.count("stopProxy"), tunnelCalls.count("startProxy"));
        QVERIFY(!service().accEntity());
        QVERIFY(dialogs->shown.isEmpty());
        // A logout is not reported as a failed connection.
        QVERIFY(!toasts->warnings.contains(QStringLiteral("连接失败")));
        // Unhooks the recorder, which writes into the local list, before cleanup() takes the
        // program down.
        disconnect(&service(), &AccelerateService::connectStateChanged, this, nullptr);
    }

    // A confirmed line switch whose session ends before the old line is down does not go on.
    void logoutDuringALineSwitch()
    {
        connectLine(staticLine, 1, false);
        QVERIFY(settlesAt(ConnectState::connected));
        connectLine(otherStaticLine, 1, false);
        dialogs->shown.last().options.onConfirm();
        // The confirm starts the closing within the call itself, so the logout that follows falls
        // before the old line is down.
        QCOMPARE(service().connectState(), ConnectState::closing);
        UserService::to().reset();
        QVERIFY(settlesAt(ConnectState::disconnected));
        QTest::qWait(100);
        QCOMPARE(service().connectState(), ConnectState::disconnected);
        QCOMPARE(tunnelCalls.count("startProxy"), 1);
        QCOMPARE(tunnelCalls.count("stopProxy"), 1);
    }

    void sessionResetTearsTheConnectionDown()
    {
        connectLine(staticLine, 1, false);
        QVERIFY(settlesAt(ConnectState::connected));
        // Set by hand, so that the check after the reset shows the flag being cleared within that
        // call.
        service().certified = true;
        UserService::to().reset();
        QVERIFY(!service().certified);
        QVERIFY(settlesAt(ConnectState::disconnected));
        QCOMPARE(tunnelCalls.last(), QString("stopProxy"));
    }
};

// Runs the tests with a QCoreApplication and no GUI. The moc file is included below because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestAccelerateService)
#include "tst_accelerate_service.moc"
