#pragma once

#include "Fakes.h"
#include "GlobalBinding.h"
#include "PluginHost.h"
#include "Settle.h"
#include "base/KeyValueStore.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"

#include <QDir>

#include <memory>

// The program's registry as its start-up leaves it, without a window: the plug-in host (`host`, or an
// empty one), settings whose origin is `origin` (and extra CA `caFile`), the application-support folder
// and the store in `folder`, the program's bindings, the client configured. Tests add their fakes of the
// UI interfaces afterwards.
namespace testing
{

inline void setUpProgram(const QString& folder, const QString& origin, const QString& caFile = {},
                         std::unique_ptr<netvane::host::PluginHost> host = nullptr)
{
    settle();
    ServiceRegistry& registry = ServiceRegistry::instance();
    registry.reset();
    registry.putInstance(host ? std::move(host) : std::make_unique<netvane::host::PluginHost>());
    DeploymentSettings settings = DeploymentSettings::builtIn();
    settings.origin = QUrl(origin);
    settings.extraCaFile = caFile;
    registry.putInstance(std::make_unique<DeploymentSettings>(settings));
    registry.putInstance<AppSupportDirectory>(std::make_unique<FolderAppSupportDirectory>(folder));
    auto store = std::make_unique<KeyValueStore>(QDir(folder).filePath(QLatin1String(KeyValueStore::fileName)));
    store->load();
    registry.putInstance(std::move(store));
    GlobalBinding::dependencies(registry);
    GlobalBinding::httpContext(registry);
    apiClient().configure(origin, caFile, ApiClient::defaultTimeout);
}

// Lets the program's work end, then takes the services down as the program does at its end: the
// plug-ins first (what they still owe is answered while the services exist), then the rest.
inline void tearDownProgram()
{
    settle();
    ServiceRegistry& registry = ServiceRegistry::instance();
    if (registry.isCreated<netvane::host::PluginHost>()) {
        registry.find<netvane::host::PluginHost>().shutDown();
        settle();
    }
    registry.reset();
}

} // namespace testing
