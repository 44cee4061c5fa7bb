// A dynamic-residential line built and connected for real: the tunnel plug-in, pxcore and the sandbox's gateway.
#include "PluginHost.h"
#include "SandboxProcess.h"
#include "TaskWait.h"
#include "ChannelCall.h"
#include "Fakes.h"
#include "Recorders.h"
#include "ProgramFixture.h"
#include "binding/GlobalBinding.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "utils/DialogUtil.h"
#include "utils/KeyValueStore.h"
#include "utils/ToastLoadingUtil.h"
#include "utils/ext/ExResponse.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>

namespace
{

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

} // namespace

class TestConnectEndToEnd : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;

    QJsonObject accountState(const testing::SandboxProcess& sandbox, QNetworkAccessManager& network)
    {
        QNetworkReply* reply =
            network.get(QNetworkRequest(QUrl(sandbox.controlOrigin + "/control/account?username=13800138000")));
        QSignalSpy(reply, &QNetworkReply::finished).wait(10000);
        reply->deleteLater();
        return QJsonDocument::fromJson(reply->readAll()).object().value("data").toObject();
    }

    qint64 usedToday(const testing::SandboxProcess& sandbox, QNetworkAccessManager& network)
    {
        return static_cast<qint64>(accountState(sandbox, network).value("usedTodayBytes").toDouble());
    }

private slots:
    void connectFetchAndDisconnect()
    {
        testing::SandboxProcess sandbox(SANDBOX_PROGRAM);
        QVERIFY2(sandbox.start(), qPrintable(sandbox.output().join('\n')));
        const quint16 inbound = freePort();
        qputenv("PXCORE_LISTEN", QByteArray("127.0.0.1:") + QByteArray::number(inbound));

        ServiceRegistry& registry = ServiceRegistry::instance();
        registry.reset();
        auto host = std::make_unique<netvane::host::PluginHost>();
        host->loadPlugins(PLUGIN_DIR);
        registry.putInstance(std::move(host));
        DeploymentSettings settings = DeploymentSettings::builtIn();
        settings.origin = QUrl(sandbox.apiOrigin);
        settings.gatewayHost = "127.0.0.1";
        settings.gatewayPort = sandbox.gatewayPort;
        settings.extraCaFile = sandbox.caFile;
        // Bypass names that the sandbox's loopback address does not contain, so its pages go through the line.
        settings.bypassApiHost = settings.bypassTestApiHost = settings.bypassWebHost = "api.example.invalid";
        registry.putInstance(std::make_unique<DeploymentSettings>(settings));
        registry.putInstance<AppSupportDirectory>(std::make_unique<FolderAppSupportDirectory>(folder.path()));
        auto store = std::make_unique<KeyValueStore>(folder.filePath(KeyValueStore::fileName));
        store->load();
        registry.putInstance(std::move(store));
        auto toasts = std::make_unique<testing::RecordingToasts>();
        testing::RecordingToasts* toastLog = toasts.get();
        registry.putInstance<ToastPresenter>(std::move(toasts));
        auto dialogs = std::make_unique<testing::RecordingDialogs>();
        testing::RecordingDialogs* dialogLog = dialogs.get();
        registry.putInstance<DialogPresenter>(std::move(dialogs));
        GlobalBinding::dependencies(registry);
        configureApiClient();

        // Sign in as the demo account.
        const auto signedIn = testing::waitFor(apiClient().post("/web/auth/login", JsonFields{{"username", "13800138000"},
                                                                                             {"password", "netvane123"}}),
                                               20000);
        QVERIFY(signedIn && ExResponse::isOk(*signedIn));
        UserService::to().setToken(signedIn->data->toObject().value("token").toString());
        ProxyListConfigController::to().progressCtrl().setDuration(50);
        AccelerateService& service = AccelerateService::to();
        QCOMPARE(testing::waitFor(UserService::to().getMyAccount(), 20000), std::optional<bool>(true));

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
        QNetworkAccessManager network;
        const qint64 before = usedToday(sandbox, network);
        QNetworkAccessManager proxied;
        proxied.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", inbound));
        QNetworkRequest request(QUrl(sandbox.apiOrigin + "/zh-CN/packageOrder?via=line"));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(sandbox.caFile);
        request.setSslConfiguration(tls);
        QNetworkReply* page = proxied.get(request);
        QVERIFY(QSignalSpy(page, &QNetworkReply::finished).wait(20000));
        QCOMPARE(page->error(), QNetworkReply::NoError);
        QVERIFY(page->readAll().contains("via"));
        page->deleteLater();
        QTRY_VERIFY_WITH_TIMEOUT(usedToday(sandbox, network) > before + 1000, 10000);
        // The gateway saw exactly the name the builder made.
        QCOMPARE(accountState(sandbox, network).value("lastGatewayUser").toString(),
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

        // Nothing may still be waiting (a request, the ring) when the services go.
        testing::tearDownProgram();
    }
};

QTEST_GUILESS_MAIN(TestConnectEndToEnd)
#include "tst_connect_end_to_end.moc"
