#include "DeploymentDefaults.h"
#include "GlobalBinding.h"
#include "MainWindow.h"
#include "MyApp.h"
#include "PluginHost.h"
#include "base/FirstFrame.h"
#include "base/KeyValueStore.h"
#include "base/log.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "platform/AppSupportDirectory.h"
#include "platform/InterfaceFont.h"
#include "platform/PlatformServices.h"

#include <QApplication>
#include <QDir>

#include <cstdio>

namespace
{

// Start-up before the root is built: the plug-in host, platform services, settings, store, HTTP client, window.
// Returns the window, or null when the store cannot be opened (the program does not start then).
MainWindow* _init(ServiceRegistry& registry)
{
    // The plug-ins load once the first frame is on screen; this comes before anything else that waits for
    // it (the libraries' binding among them), and nothing calls a plug-in before then.
    auto host = std::make_unique<netvane::host::PluginHost>();
    FirstFrame::whenPassed(host.get(), [host = host.get()] {
        host->loadPlugins(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("plugins")));
    });
    registry.putInstance(std::move(host));
    GlobalBinding::platform(registry);
    registry.putInstance(std::make_unique<DeploymentSettings>(DeploymentSettings::load(DeploymentSettings::besideProgram())));

    const QString storePath = registry.find<AppSupportDirectory>().filePath(QLatin1String(KeyValueStore::fileName));
    if (storePath.isEmpty()) {
        std::fprintf(stderr, "netvane_desktop: no application-support directory for the store\n");
        return nullptr;
    }
    auto store = std::make_unique<KeyValueStore>(storePath);
    store->load();
    registry.putInstance(std::move(store));

    GlobalBinding::configureApiClient(registry);

    auto* window = new MainWindow;
    window->readyToShow();
    return window;
}

} // namespace

int main(int argc, char* argv[])
{
    WindowSystemTuning windowSystem;
    // The program takes no command line; Qt sees only the program's name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    windowSystem.connected();
    applyInterfaceFont();
    QCoreApplication::setOrganizationName(QStringLiteral("NETVANE"));
    QCoreApplication::setApplicationName(QStringLiteral("netvane_desktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NETVANE_VERSION));

    // Requests, the proxy libraries and the update check wait until the window's first frame is shown.
    FirstFrame::instance().hold();
    ServiceRegistry& registry = ServiceRegistry::instance();
    std::unique_ptr<MainWindow> window(_init(registry));
    if (!window)
        return 1;
    window->setWindowTitle(QLatin1String(MyApp::title));
    window->setRoot(new MyApp(window.get()));

    const int code = app.exec();
    window.reset();
    // The plug-ins end first, so that a call still pending is answered while the service waiting on it
    // exists; then services and controllers go, before the application object does.
    registry.find<netvane::host::PluginHost>().shutDown();
    registry.reset();
    return code;
}
