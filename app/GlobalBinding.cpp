/*
 * Builds the program's object graph on top of the service registry. Factories in the anonymous
 * namespace are registered by type and run at a type's first lookup; they pass in the shared HTTP
 * client, the store or the settings, and mostly callbacks for the other services, which look their
 * target up when called. That delay lets services refer to each other without one construction
 * starting the other. Signal connections made in the factories then carry session, public-IP and
 * purchased-IP news between the layers. The static facilities receive lookup functions too, so
 * they can be installed before what they look up is registered.
 */
#include "GlobalBinding.h"

#include "PluginHost.h"
#include "base/DetachedTask.h"
#include "base/KeyValueStore.h"
#include "binding/ServiceRegistry.h"
#include "constants/ApiUri.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "http/ApiContext.h"
#include "platform/AppSupportDirectory.h"
#include "platform/PlatformServices.h"
#include "platform/SupportFiles.h"
#include "platform/UrlLauncher.h"
#include "platform/VersionInfo.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"
#include "px_plugin/ProgramChannels.h"
#include "service/AccelerateService.h"
#include "service/CheckVersionUtil.h"
#include "service/PEUtil.h"
#include "service/UserService.h"
#include "service/WebPages.h"
#include "views/home/HomeController.h"
#include "views/process_proxy/FileSources.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/data_center/DataCenterController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"

namespace
{
// Factories and callbacks look things up in this singleton, whichever registry the GlobalBinding
// functions are handed, so those must be called with this same instance.
ServiceRegistry& registry()
{
    return ServiceRegistry::instance();
}

template <class T>
T& found()
{
    return registry().find<T>();
}

// The registered one, or null when none is.
template <class T>
T* ifRegistered()
{
    // The check comes first because `find` is meant for registered types; the pointer refers to
    // the registry's own instance, so callers must not delete it.
    return registry().isRegistered<T>() ? &registry().find<T>() : nullptr;
}

// Handed over as a function, so that the controllers read the present state at each call and not
// the one at their construction.
bool signedIn()
{
    return UserService::to().hasLogin();
}

class ProgramApiContext : public ApiContext
{
public:
    QString sessionToken() const override { return UserService::to().token(); }

    // With a dialog open it returns false and leaves the session as it is. Otherwise it ends the
    // session, starts the login dialog and returns true. Once that dialog counts as open, further
    // rejections from requests still under way take the first branch and stack no second login.
    bool sessionRejected() override
    {
        if (DialogRegistry::isAnyOpen())
            return false;
        UserService::to().reset();
        // Not awaited: the HTTP client gets its answer while the dialog is still being dealt with.
        launch(gotoLogin(), QStringLiteral("opening the login dialog"));
        return true;
    }

    void requestFailed(const QString& message) override { ToastLoadingUtil::showWarnToast(message); }
};

class RegistryLoginControllers : public LoginControllers
{
public:
    LoginController& open() override
    {
        auto made = std::make_unique<LoginController>(GlobalBinding::loginSources());
        // Taken before the move, which leaves `made` null; the controller itself stays at the same
        // address when the registry becomes its owner.
        LoginController& controller = *made;
        registry().putInstance(std::move(made));
        return controller;
    }

    // The reference that open() returned must not be used after this.
    void release() override { registry().remove<LoginController>(); }

    bool isOpen() const override { return registry().isRegistered<LoginController>(); }
};

// The session's news: a restored session loads the page's data; an ended one ends the connection and
// empties the pages' data.
std::unique_ptr<UserService> makeUserService()
{
    auto user = std::make_unique<UserService>(found<KeyValueStore>(), apiClient());
    // The service is also the context object, so the connection ends with it. The page controller
    // is looked up when the signal fires: its own sources lead back to UserService, which is still
    // being made here.
    QObject::connect(user.get(), &UserService::sessionRestored, user.get(), [] {
        launch(ProxyListConfigController::to().getViewData(), QStringLiteral("loading the page data"));
    });
    QObject::connect(user.get(), &UserService::sessionEnded, user.get(), [] {
        AccelerateService::to().endSession();
        ProxyListConfigController::to().resetViews();
    });
    return user;
}

// The connection reads the proxy mode from the per-application page, and a bought line found unusable
// reloads its kind's list. It is made with nothing looked up: it starts with the program.
std::unique_ptr<AccelerateService> makeAccelerateService()
{
    // `proxyAll` and the bypass hosts are read again at each call, so the connection sees the
    // current values.
    AccelerateService::Sources sources{
        []() -> KeyValueStore& { return found<KeyValueStore>(); },
        []() -> ApiClient& { return apiClient(); },
        signedIn,
        [] { return ProcessProxyController::to().proxyAll(); },
        [] { return found<DeploymentSettings>().bypassHosts(); },
    };
    auto service = std::make_unique<AccelerateService>(std::move(sources));
    QObject::connect(service.get(), &AccelerateService::purchasedIpsOutdated, service.get(), [](int kind) {
        // Kind 1 reloads the static list, any other value the data-centre list. The cast to the
        // shared base gives both branches of the conditional one type; neither controller converts
        // to the other.
        PurchasedIpController& list = kind == 1 ? static_cast<PurchasedIpController&>(StaticResidentController::to())
                                                : DataCenterController::to();
        launch(list.reloadViewData(), QStringLiteral("reloading the purchased IPs"));
    });
    return service;
}

// The public IP that the home page reads is the connection's local IP.
std::unique_ptr<HomeController> makeHomeController()
{
    auto home = std::make_unique<HomeController>(apiClient());
    // An empty optional is passed on as well, so a read without a result reaches the connection
    // too.
    QObject::connect(home.get(), &HomeController::publicIpRead, home.get(), [](const std::optional<QString>& ip) {
        AccelerateService::to().setLocalIp(ip);
    });
    return home;
}

std::unique_ptr<ProxyListConfigController> makeProxyListConfigController()
{
    // Making the page controller creates none of the three product controllers; each callback
    // fetches its own when the page first asks.
    ProxyListConfigController::Sources sources{
        signedIn,
        []() -> AccelerateService& { return AccelerateService::to(); },
        []() -> DynamicResidentController& { return DynamicResidentController::to(); },
        []() -> StaticResidentController& { return StaticResidentController::to(); },
        []() -> DataCenterController& { return DataCenterController::to(); },
    };
    return std::make_unique<ProxyListConfigController>(apiClient(), std::move(sources));
}

std::unique_ptr<DynamicResidentController> makeDynamicResidentController()
{
    DynamicResidentController::Sources sources{signedIn,
                                               []() -> AccelerateService& { return AccelerateService::to(); }};
    // Unlike the callbacks, the deployment settings are fetched right now, so they must be
    // registered before this controller's first lookup.
    return std::make_unique<DynamicResidentController>(apiClient(), found<DeploymentSettings>(), std::move(sources));
}

std::unique_ptr<StaticResidentController> makeStaticResidentController()
{
    return std::make_unique<StaticResidentController>(apiClient(),
                                                      []() -> AccelerateService& { return AccelerateService::to(); });
}

std::unique_ptr<ProcessProxyController> makeProcessProxyController()
{
    // FilePicker goes in as a lookup because MyApp registers it only after homeServices() has made
    // this controller; until then the lookup gives null.
    return std::make_unique<ProcessProxyController>(found<KeyValueStore>(), FileDrops::to(), ifRegistered<FilePicker>);
}
} // namespace

// The order of the registrations does not matter, since nothing is made here. The order of
// creation comes from the lookups, first of all those in MyApp::homeServices().
void GlobalBinding::dependencies(ServiceRegistry& registry)
{
    facilities();
    registry.put<UserService>(makeUserService);
    registry.put<AccelerateService>(makeAccelerateService);
    registry.put<HomeController>(makeHomeController);
    registry.put<ProxyListConfigController>(makeProxyListConfigController);
    registry.put<DynamicResidentController>(makeDynamicResidentController);
    registry.put<StaticResidentController>(makeStaticResidentController);
    registry.put<DataCenterController>([] { return std::make_unique<DataCenterController>(apiClient()); });
    registry.put<ProcessProxyController>(makeProcessProxyController);
}

void GlobalBinding::httpContext(ServiceRegistry& registry)
{
    // Repeated from dependencies() so that either function works without the other; a second run
    // installs the same lookups again.
    facilities();
    registry.put<ApiContext>([] { return std::make_unique<ProgramApiContext>(); });
}

void GlobalBinding::facilities()
{
    // `ifRegistered` is used where a type may be absent and null is the answer. `found` expects a
    // registration by the time of use: MyApp puts the dialog and toast presenters in place after
    // this has run.
    ApiContext::install(ifRegistered<ApiContext>);
    ApiUri::install([] { return found<DeploymentSettings>().origin; });
    DialogUtil::install(found<DialogPresenter>);
    ToastLoadingUtil::install(found<ToastPresenter>);
    LoginPresenter::install(ifRegistered<LoginPresenter>);
    ProgramChannels::registrar = [] { return found<netvane::host::PluginHost>().programRegistrar(); };
    SupportFiles::path = [](const QString& name) { return found<AppSupportDirectory>().filePath(name); };
    WebPageSources::browser = found<UrlLauncher>;
    // Gives an empty string while signed out, whatever the service's token() would return.
    WebPageSources::sessionToken = [] {
        const UserService& user = UserService::to();
        return user.hasLogin() ? user.token() : QString();
    };
    CheckVersionUtil::install({
        []() -> ApiClient& { return apiClient(); },
        [] {
            // A program without registered version information reports an empty version to the
            // update check.
            const VersionInfo* running = ifRegistered<VersionInfo>();
            return running ? running->version() : QString();
        },
        [] { return found<DeploymentSettings>().channelCode; },
    });
    // PEUtil needs no registration: the first use makes it, later uses share it.
    PEUtil::install({[]() -> PEUtil& { return registry().findOrMake<PEUtil>(); }, found<KeyValueStore>});
}

void GlobalBinding::platform(ServiceRegistry& registry)
{
    PlatformServices made = platformServices();
    // Fakes have to be registered before this call to be the ones kept.
    registry.put<VersionInfo>(std::move(made.versionInfo));
    registry.put<AppSupportDirectory>(std::move(made.supportDirectory));
    registry.put<UrlLauncher>(std::move(made.browser));
}

void GlobalBinding::configureApiClient(ServiceRegistry& registry)
{
    // The settings must already be registered, and this has to run before the first request goes
    // out.
    const auto& settings = registry.find<DeploymentSettings>();
    // An origin ending in /api/ is passed on ending in /api, without the closing slash.
    apiClient().configure(
        settings.origin.toString(QUrl::StripTrailingSlash), settings.extraCaFile, ApiClient::defaultTimeout);
}

// Callbacks throughout, so building a login controller looks up no service by itself.
LoginController::Sources GlobalBinding::loginSources()
{
    return {
        []() -> ApiClient& { return apiClient(); },
        []() -> UserService& { return UserService::to(); },
        []() -> ProxyListConfigController& { return ProxyListConfigController::to(); },
        [] { return found<DeploymentSettings>().channelCode; },
    };
}

std::shared_ptr<LoginControllers> GlobalBinding::loginControllers()
{
    // The holder has no state of its own: the controller lives in the registry, so separate
    // holders see the same one.
    return std::make_shared<RegistryLoginControllers>();
}
