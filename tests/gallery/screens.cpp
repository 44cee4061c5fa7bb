// netvane_screens <login|register|forgot>: the real window with one screen opened on top of it, for
// scripts/screenshot of screens that the main window cannot reach by itself yet.
#include "MainWindow.h"
#include "MyApp.h"
#include "PluginHost.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "platform/AppSupportDirectory.h"
#include "platform/PlatformServices.h"
#include "utils/KeyValueStore.h"
#include "utils/common.h"
#include "utils/launch.h"
#include "views/login/LoginController.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString screen = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("login");
    const QHash<QString, DialogType> modes{{QStringLiteral("login"), DialogType::LOGIN},
                                           {QStringLiteral("register"), DialogType::REGISTER},
                                           {QStringLiteral("forgot"), DialogType::FORGET_PASSWORD}};
    if (!modes.contains(screen)) {
        std::fprintf(stderr, "usage: netvane_screens <login|register|forgot>\n");
        return 2;
    }
    QCoreApplication::setOrganizationName(QStringLiteral("NETVANE"));
    QCoreApplication::setApplicationName(QStringLiteral("netvane_desktop"));

    ServiceRegistry& registry = ServiceRegistry::instance();
    registry.putInstance(std::make_unique<netvane::host::PluginHost>());
    registerPlatformServices(registry);
    registry.putInstance(std::make_unique<DeploymentSettings>(DeploymentSettings::builtIn()));
    auto store = std::make_unique<KeyValueStore>(
        registry.find<AppSupportDirectory>().filePath(QLatin1String(KeyValueStore::fileName)));
    store->load();
    registry.putInstance(std::move(store));
    configureApiClient();

    auto window = std::make_unique<MainWindow>();
    window->setWindowTitle(QLatin1String(MyApp::title));
    window->readyToShow();
    window->setRoot(new MyApp);
    QTimer::singleShot(300, [mode = modes.value(screen)] {
        launch(gotoLogin(), QStringLiteral("opening the login dialog"));
        if (ServiceRegistry::instance().isRegistered<LoginController>())
            ServiceRegistry::instance().find<LoginController>().setDialogType(mode);
    });
    const int code = app.exec();
    window.reset();
    registry.reset();
    return code;
}
