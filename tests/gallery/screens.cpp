// netvane_screens SCREEN ORIGIN CA GATEWAY_PORT: the real window against the sandbox at ORIGIN (trusting
// CA) with a screen that the window cannot reach by itself yet, for scripts/screenshot.
//   login | register | forgot     the login dialog in that mode, signed out
//   home                          the window against the sandbox at ORIGIN (trusting CA), signed out
//   menu | connected              the same, signed in as the demo account, with the user menu open, or
//                                 with a dynamic line through GATEWAY_PORT
//   dynamic | dynamic-tooltip     signed in, a line built on the dynamic card (New York, sticky 10 minutes),
//                                 and the chart's tooltip shown over the 9 o'clock point
//   static | static-empty         signed in, the static tab with the first bought IP connected, or with an
//                                 IP filter that matches none
//   update | update-forced        the start-up update check finding a newer version (optional or forced)
//                                 that the sandbox publishes first (its control interface in the environment
//                                 variable NETVANE_SCREENS_CONTROL)
//   apps | apps-delete | apps-confirm
//                                 the per-application page with a few programs of this machine dropped on
//                                 the window, in delete mode, or asking before the proxy type changes
// With NETVANE_SCREENS_LANGUAGE=en in the environment the window turns English once it is up, as after a
// change of the system's languages.
#include "GlobalBinding.h"
#include "MainWindow.h"
#include "MyApp.h"
#include "PluginHost.h"
#include "base/DetachedTask.h"
#include "base/KeyValueStore.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "i18n/AppLocales.h"
#include "i18n/Translations.h"
#include "platform/AppSupportDirectory.h"
#include "platform/InterfaceFont.h"
#include "platform/PlatformServices.h"
#include "presenter/LoginPresenter.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "views/home/HomeController.h"
#include "views/home/HomePage.h"
#include "views/login/LoginController.h"
#include "views/process_proxy/FileSources.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/process_proxy/ProcessProxyView.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentCard.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"
#include "widget/FlowChart.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTabBar>
#include <QTimer>

#include <cstdio>

namespace
{

// The choices a user makes on the dynamic card, made through its controller.
QCoro::Task<> buildLine()
{
    DynamicResidentController& lines = DynamicResidentController::to();
    // Its result also counts the region check ("not risky" is false), so it is not a load's success.
    co_await ProxyListConfigController::to().getViewData();
    for (const DynamicResidentController::Country& country : lines.countryList()) {
        if (country.code == QLatin1String("US"))
            lines.setCountry(country);
    }
    const bool regions = co_await lines.getRegions();
    if (!regions || lines.regionList().size() < 2)
        co_return;
    lines.setRegion(lines.regionList()[1]);
    const bool cities = co_await lines.getCities();
    if (!cities || lines.cityList().size() < 2)
        co_return;
    lines.setCity(lines.cityList()[1]);
    lines.setPackageType(lines.packageTypeList().last());
    lines.setIsSticky(true);
    lines.setIpTime(10);
}

// The static tab as a user leaves it: the first IP connected, or a filter that matches nothing.
QCoro::Task<> showStatic(QString screen, QPointer<MyApp> root)
{
    if (auto* tabs = root->findChild<QTabBar*>(QStringLiteral("productTabs")))
        tabs->setCurrentIndex(1);
    co_await ProxyListConfigController::to().getViewData();
    StaticResidentController& ips = StaticResidentController::to();
    if (screen == QLatin1String("static-empty")) {
        ips.setSearchIp(QStringLiteral("10.20.30.40"));
        co_await ips.getTable();
        co_return;
    }
    if (ips.ipList().isEmpty())
        co_return;
    if (const std::optional<AccEntity> first = StaticResidentCard::rowEntity(ips.ipList().first()))
        co_await ips.connect(*first);
}

// A newer version published through the sandbox's control interface, before the window starts.
void publishRelease(bool forced)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(qEnvironmentVariable("NETVANE_SCREENS_CONTROL") + QStringLiteral("/control/version")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QJsonObject release{{QStringLiteral("version"), QStringLiteral("9.9.0")},
                              {QStringLiteral("forceUpdate"), forced},
                              {QStringLiteral("updateContent"),
                               QStringLiteral("1. 新增进程代理的应用图标\n2. 修复断线后偶尔无法重连的问题")},
                              {QStringLiteral("updateUrl"), QStringLiteral("https://www.example.net/download")}};
    QNetworkReply* reply = network.post(request, QJsonDocument(release).toJson());
    QEventLoop wait;
    QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    wait.exec();
    if (reply->error() != QNetworkReply::NoError)
        std::fprintf(stderr, "netvane_screens: publishing the version failed: %s\n", qPrintable(reply->errorString()));
    reply->deleteLater();
}

// Programs of this machine as a user would drop them: desktop entries and bare executables.
void showApplications(const QString& screen, QPointer<MyApp> root)
{
    HomeController::to().setTabIndex(1);
    QStringList dropped;
    for (const char* path : {"/usr/share/applications/python3.11.desktop", "/usr/share/applications/vim.desktop",
                             "/usr/share/applications/display-im6.q16.desktop", "/usr/bin/xdotool", "/usr/bin/Xvfb",
                             "/usr/bin/microsocks", "/usr/bin/convert"}) {
        if (QFileInfo::exists(QLatin1String(path)))
            dropped.append(QLatin1String(path));
    }
    emit FileDrops::to().filesDropped(dropped);
    QTimer::singleShot(1000, root, [screen, root] {
        if (screen == QLatin1String("apps-delete"))
            ProcessProxyController::to().setIsDeleting(true);
        if (screen == QLatin1String("apps-confirm")) {
            if (auto* page = root->findChild<ProcessProxyView*>())
                page->typeMark(false)->click();
        }
    });
}

QCoro::Task<> signInAndShow(QString screen, quint16 gatewayPort, QPointer<MyApp> root)
{
    if (screen == QLatin1String("home"))
        co_return;
    JsonFields demo{{QStringLiteral("username"), QStringLiteral("13800138000")},
                    {QStringLiteral("password"), QStringLiteral("netvane123")}};
    const ApiResponse signedIn = co_await apiClient().post(QStringLiteral("/web/auth/login"), std::move(demo));
    if (!ExResponse::isOk(signedIn)) {
        std::fprintf(stderr, "netvane_screens: the sandbox refused the demo account\n");
        co_return;
    }
    UserService& user = UserService::to();
    user.setToken(signedIn.data->toObject().value(QStringLiteral("token")).toString());
    const bool named = co_await user.getMyAccount();
    if (!named || !root)
        co_return;
    if (screen.startsWith(QLatin1String("static"))) {
        co_await showStatic(screen, root);
        co_return;
    }
    if (!screen.startsWith(QLatin1String("dynamic")))
        launch(ProxyListConfigController::to().getViewData(), QStringLiteral("loading the page data"));
    if (screen == QLatin1String("menu")) {
        root->homePage()->openUserMenu();
        co_return;
    }
    if (screen.startsWith(QLatin1String("dynamic"))) {
        co_await buildLine();
        if (root && screen == QLatin1String("dynamic-tooltip")) {
            // Past the chart's animation, the pointer on one hour.
            QTimer::singleShot(500, root, [root] {
                auto* chart = root->findChild<FlowChart*>(QStringLiteral("flowChart"));
                const QList<QPointF> points = chart->shownPoints();
                const QRectF plot = FlowChart::plotArea(chart->size());
                chart->hoverAt(FlowChart::toPixel(points.value(9), plot, points.size() - 1,
                                                  FlowChart::topValue(points)));
            });
        }
        co_return;
    }
    AccelerateService& service = AccelerateService::to();
    service.isDynamicLine = true;
    AccEntity line{QStringLiteral("127.0.0.1"), gatewayPort, QStringLiteral("customer-demo01-country-US"),
                   QStringLiteral("Demo01pass"), QString(), std::nullopt};
    co_await service.connect(std::move(line), 0);
}

} // namespace

int main(int argc, char* argv[])
{
    WindowSystemTuning windowSystem;
    QApplication app(argc, argv);
    windowSystem.connected();
    applyInterfaceFont();
    const QStringList arguments = app.arguments().mid(1);
    const QString screen = arguments.value(0, QStringLiteral("login"));
    const QHash<QString, DialogType> modes{{QStringLiteral("login"), DialogType::LOGIN},
                                           {QStringLiteral("register"), DialogType::REGISTER},
                                           {QStringLiteral("forgot"), DialogType::FORGET_PASSWORD}};
    const bool signedIn = screen == QLatin1String("home") || screen == QLatin1String("menu") ||
                          screen == QLatin1String("connected") || screen == QLatin1String("dynamic") ||
                          screen == QLatin1String("dynamic-tooltip") || screen.startsWith(QLatin1String("static"));
    const bool applications = screen == QLatin1String("apps") || screen == QLatin1String("apps-delete") ||
                              screen == QLatin1String("apps-confirm") || screen == QLatin1String("update") ||
                              screen == QLatin1String("update-forced");
    // Every screen runs against a sandbox, so that the window shows what a user sees.
    if ((!modes.contains(screen) && !signedIn && !applications) || arguments.size() != 4) {
        std::fprintf(stderr, "usage: netvane_screens <login|register|forgot|home|menu|connected|dynamic|dynamic-tooltip|"
                             "static|static-empty|apps|apps-delete|apps-confirm|update|update-forced> ORIGIN CA "
                             "GATEWAY_PORT\n");
        return 2;
    }
    QCoreApplication::setOrganizationName(QStringLiteral("NETVANE"));
    QCoreApplication::setApplicationName(QStringLiteral("netvane_desktop"));

    ServiceRegistry& registry = ServiceRegistry::instance();
    auto host = std::make_unique<netvane::host::PluginHost>();
    host->loadPlugins(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("plugins")));
    registry.putInstance(std::move(host));
    GlobalBinding::platform(registry);
    DeploymentSettings settings = DeploymentSettings::builtIn();
    settings.origin = QUrl(arguments[1]);
    settings.extraCaFile = arguments[2];
    settings.gatewayHost = QStringLiteral("127.0.0.1");
    settings.gatewayPort = arguments[3].toUShort();
    registry.putInstance(std::make_unique<DeploymentSettings>(settings));
    auto store = std::make_unique<KeyValueStore>(
        registry.find<AppSupportDirectory>().filePath(QLatin1String(KeyValueStore::fileName)));
    store->load();
    registry.putInstance(std::move(store));
    GlobalBinding::configureApiClient(registry);
    if (screen.startsWith(QLatin1String("update")))
        publishRelease(screen == QLatin1String("update-forced"));

    auto window = std::make_unique<MainWindow>();
    window->setWindowTitle(QLatin1String(MyApp::title));
    window->readyToShow();
    auto* root = new MyApp;
    window->setRoot(root);
    if (qEnvironmentVariable("NETVANE_SCREENS_LANGUAGE") == QLatin1String("en"))
        QTimer::singleShot(200, [] { Translations::instance().setCurrentLocale(localeOf(AppLocales::en)); });
    QTimer::singleShot(300, [screen, modes, signedIn, root, gateway = arguments.value(3).toUShort()] {
        if (screen.startsWith(QLatin1String("update")))
            return; // the start-up check shows it
        if (screen.startsWith(QLatin1String("apps"))) {
            showApplications(screen, root);
            return;
        }
        if (signedIn) {
            launch(signInAndShow(screen, gateway, root), QStringLiteral("signing in"));
            return;
        }
        launch(gotoLogin(), QStringLiteral("opening the login dialog"));
        if (ServiceRegistry::instance().isRegistered<LoginController>())
            ServiceRegistry::instance().find<LoginController>().setDialogType(modes.value(screen));
    });
    const int code = app.exec();
    window.reset();
    registry.reset();
    return code;
}
