// Lines connected for real through the tunnel plug-in and pxcore: a dynamic-residential line built as the
// card builds it, through the sandbox's gateway; a bought static IP from the static card's table; and a
// line for the listed applications only, through the process-proxy component.
#include "ChannelCall.h"
#include "Fakes.h"
#include "Recorders.h"
#include "SandboxProgram.h"
#include "TaskWait.h"
#include "binding/ServiceRegistry.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "presenter/DialogUtil.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "TestPaths.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentCard.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"
#include "widget/AppButton.h"

#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

class TestConnectEndToEnd : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> folder;

    qint64 usedToday() { return static_cast<qint64>(testing::demoAccount(*sandbox).value("usedTodayBytes").toDouble()); }

    std::unique_ptr<testing::SandboxProcess> sandbox;
    quint16 inbound = 0;
    testing::RecordingToasts* toastLog = nullptr;
    testing::RecordingDialogs* dialogLog = nullptr;

private slots:
    // The program's services as at start, against a sandbox of its own, signed in as the demo account.
    void init()
    {
        sandbox = std::make_unique<testing::SandboxProcess>(testing::sandboxProgram());
        QVERIFY2(sandbox->start(), qPrintable(sandbox->output().join('\n')));
        folder = std::make_unique<QTemporaryDir>(); // a store of its own: no session left from another test
        inbound = testing::freePort();
        qputenv("PXCORE_LISTEN", QByteArray("127.0.0.1:") + QByteArray::number(inbound));
        testing::setUpProgramAgainst(*sandbox, folder->path(), testing::pluginDir());
        ServiceRegistry& registry = ServiceRegistry::instance();
        auto toasts = std::make_unique<testing::RecordingToasts>();
        toastLog = toasts.get();
        registry.putInstance<ToastPresenter>(std::move(toasts));
        auto dialogs = std::make_unique<testing::RecordingDialogs>();
        dialogLog = dialogs.get();
        registry.putInstance<DialogPresenter>(std::move(dialogs));

        const auto signedIn = testing::waitFor(apiClient().post("/web/auth/login", JsonFields{{"username", "13800138000"},
                                                                                             {"password", "netvane123"}}),
                                               20000);
        QVERIFY(signedIn && ExResponse::isOk(*signedIn));
        UserService::to().setToken(signedIn->data->toObject().value("token").toString());
        AccelerateService::to().connectProgress().progressCtrl().setDuration(50);
        QCOMPARE(testing::waitFor(UserService::to().getMyAccount(), 20000), std::optional<bool>(true));
    }

    // Nothing may still be waiting (a request, the ring) when the services go.
    void cleanup()
    {
        testing::tearDownProgram();
        sandbox.reset();
    }

    void connectFetchAndDisconnect()
    {
        AccelerateService& service = AccelerateService::to();
        ServiceRegistry& registry = ServiceRegistry::instance();

        // A line built as the card builds it: a place with spaces, sticky for 10 minutes, the long-term package.
        DynamicResidentController& builder = DynamicResidentController::to();
        QCOMPARE(testing::waitFor(builder.getViewData(), 20000), std::optional<bool>(true));
        const auto us = std::find_if(builder.countryList().cbegin(), builder.countryList().cend(),
                                     [](const DynamicResidentController::Country& c) { return c.code == "US"; });
        QVERIFY(us != builder.countryList().cend());
        builder.setCountry(*us);
        QCOMPARE(testing::waitFor(builder.getRegions(), 20000), std::optional<bool>(true));
        builder.setRegion(builder.regionList().at(1)); // New York
        QCOMPARE(testing::waitFor(builder.getCities(), 20000), std::optional<bool>(true));
        builder.setCity(builder.cityList().at(1));
        builder.setIsSticky(true);
        builder.setIpTimeInput("10");
        builder.ipTimeFocusLost();
        builder.setPackageType(builder.packageTypeList().at(1));
        testing::waitForVoid(builder.connect(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(service.connectState(), ConnectState::connected, 20000);
        QVERIFY(service.isDynamicLine);
        QCOMPARE(service.lineType(), 0);
        QVERIFY2(toastLog->warnings.isEmpty(), qPrintable(toastLog->warnings.join(", ")));
        QVERIFY(dialogLog->shown.isEmpty());

        // A page of the sandbox fetched through pxcore's inbound travels the line and is counted.
        const qint64 before = usedToday();
        const std::optional<QByteArray> page = testing::fetchThroughInbound(*sandbox, inbound, "/zh-CN/packageOrder?via=line");
        QVERIFY(page);
        QVERIFY(page->contains("via"));
        QTRY_VERIFY_WITH_TIMEOUT(usedToday() > before + 1000, 10000);
        // The gateway saw exactly the name the builder made.
        QCOMPARE(testing::demoAccount(*sandbox).value("lastGatewayUser").toString(),
                 QString("customer-demo01-country-US-region-NewYork-city-NewYork-session-mk3vd82wr-time-10-tl-2"));

        testing::waitForVoid(service.disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(service.connectState(), ConnectState::disconnected, 20000);
        netvane::host::MethodChannel tunnel(registry.find<netvane::host::PluginHost>().programRegistrar(), "px_plugin");
        const auto running = testing::waitFor(netvane::host::invokeMethod(tunnel, "isRunning"));
        QVERIFY(running && running->succeeded());
        QCOMPARE(*running->value.getIf<bool>(), false);
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, inbound);
        QVERIFY(!probe.waitForConnected(2000));
    }

    void listedApplicationsOnly()
    {
        AccelerateService& service = AccelerateService::to();
        ProcessProxyController::to().setProxyType(false);
        // A program and a desktop entry that names another.
        QTemporaryDir programs;
        QFile entry(QDir(programs.path()).filePath("lister.desktop"));
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Lister\nExec=ls %F\n");
        entry.close();
        const QString shell = QStandardPaths::findExecutable("sh");
        QVERIFY(!shell.isEmpty());
        // As the window hands a drop to the page.
        testing::waitForVoid(ProcessProxyController::to().addFiles({shell, entry.fileName()}));
        QCOMPARE(ProcessProxyController::to().appList().size(), 2);

        StaticResidentController& statics = StaticResidentController::to();
        QCOMPARE(testing::waitFor(statics.getViewData(), 20000), std::optional<bool>(true));
        const std::optional<AccEntity> line = StaticResidentCard::rowEntity(statics.ipList().at(0));
        QVERIFY(line);
        testing::waitForVoid(statics.connect(*line), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(service.connectState(), ConnectState::connected, 20000);
        QCOMPARE(testing::proxiedProcesses(), (QStringList{"ls", "sh"}));
        // The whole-machine tunnel stays off.
        netvane::host::MethodChannel tunnel(ServiceRegistry::instance().find<netvane::host::PluginHost>().programRegistrar(),
                                            "px_plugin");
        const auto running = testing::waitFor(netvane::host::invokeMethod(tunnel, "isRunning"));
        QVERIFY(running && running->succeeded());
        QCOMPARE(*running->value.getIf<bool>(), false);

        // A removal leaves the table within about a second; the disconnect empties it.
        ProcessProxyController::to().removeApp(0);
        QTRY_COMPARE_WITH_TIMEOUT(testing::proxiedProcesses(), QStringList{"ls"}, 3000);
        testing::waitForVoid(service.disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(service.connectState(), ConnectState::disconnected, 20000);
        QVERIFY(testing::proxiedProcesses().isEmpty());
    }

    void staticIpThroughTheCard()
    {
        AccelerateService& service = AccelerateService::to();
        StaticResidentController& statics = StaticResidentController::to();
        StaticResidentCard card(statics, service);
        card.resize(1040, 480);
        card.show();

        // The demo account's static IPs, then filtered by type and by place.
        QCOMPARE(testing::waitFor(statics.getViewData(), 20000), std::optional<bool>(true));
        QCOMPARE(card.rowCount(), 4);
        QCOMPARE(statics.countryList().size(), 4);
        statics.setIpType(6);
        QCOMPARE(testing::waitFor(statics.getTable(), 20000), std::optional<bool>(true));
        QCOMPARE(card.rowCount(), 1);
        QCOMPARE(StaticResidentController::showIpType(statics.ipList().at(0).type), QString("双ISP"));
        statics.setIpType(0);
        statics.setCountry(statics.countryList().at(0));
        QCOMPARE(testing::waitFor(statics.getTable(), 20000), std::optional<bool>(true));
        QCOMPARE(card.rowCount(), 1);
        const IpData first = statics.ipList().at(0);
        QCOMPARE(first.addressStr, statics.countryList().at(0).addressStr);

        // Its row's button connects it through pxcore: the sandbox's listener for that IP grants the line.
        QCOMPARE(card.rowButton(0)->text(), QString("连接代理"));
        QTest::mouseClick(card.rowButton(0), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(service.connectState(), ConnectState::connected, 20000);
        QVERIFY2(toastLog->warnings.isEmpty(), qPrintable(toastLog->warnings.join(", ")));
        QVERIFY(!service.isDynamicLine);
        QCOMPARE(service.lineType(), 1);
        QCOMPARE(service.accEntity()->cbiId, first.cbiId);
        const QJsonObject grants = testing::demoAccount(*sandbox).value("ipConnections").toObject();
        QVERIFY(grants.value(QString::number(*first.cbiId)).toDouble() >= 1);
        QTRY_COMPARE(card.rowButton(0)->text(), QString("断开连接"));

        // Another row asks before switching lines.
        statics.resetViewData();
        QCOMPARE(testing::waitFor(statics.getViewData(), 20000), std::optional<bool>(true));
        QCOMPARE(card.rowCount(), 4);
        QCOMPARE(card.rowButton(0)->text(), QString("断开连接"));
        QCOMPARE(card.rowButton(1)->text(), QString("连接代理"));
        QTRY_VERIFY(!AccelerateService::to().connectProgress().isAnimating()); // presses during the ring are dropped
        QTest::mouseClick(card.rowButton(1), Qt::LeftButton);
        QTRY_COMPARE(dialogLog->shown.size(), 1);
        QCOMPARE(dialogLog->shown[0].message, QString("是否断开当前连接，切换到此线路？"));
        QCOMPARE(service.connectState(), ConnectState::connected);

        // The red button disconnects; the former row offers to connect again.
        QTest::mouseClick(card.rowButton(0), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(service.connectState(), ConnectState::disconnected, 20000);
        QTRY_COMPARE(card.rowButton(0)->text(), QString("连接代理"));
        QVERIFY(!service.accEntity());
    }
};

QTEST_MAIN(TestConnectEndToEnd)
#include "tst_connect_end_to_end.moc"
