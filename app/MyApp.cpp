#include "MyApp.h"

#include "GlobalBinding.h"
#include "binding/ServiceRegistry.h"
#include "http/ApiClient.h"
#include "i18n/AppLocales.h"
#include "i18n/Translations.h"
#include "platform/VersionInfo.h"
#include "presenter/LoginPresenter.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "views/dialog/MessageDialog.h"
#include "views/home/HomeController.h"
#include "views/login/LoginDialog.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/process_proxy/ProcessProxyView.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"
#include "views/toast/ToastLayer.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QVBoxLayout>

MyApp::MyApp(QWidget* parent) : QWidget(parent)
{
    QGuiApplication::setApplicationDisplayName(QLatin1String(title));
    setWindowTitle(QLatin1String(title));

    // Chinese (China) whatever the system says; only a change of the system's languages while the
    // program runs moves it (see event()).
    QLocale::setDefault(localeOf(AppLocales::zh));
    Translations::instance().setCurrentLocale(localeOf(AppLocales::zh));
    Translations::instance().followWithQtTexts();

    ServiceRegistry& registry = ServiceRegistry::instance();
    GlobalBinding::dependencies(registry);
    GlobalBinding::httpContext(registry);

    // Built top down, each widget in its final parent: moving a built tree restyles all of it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* toastLayer = new ToastLayer(this);
    layout->addWidget(toastLayer);
    home = new HomePage(homeServices(), toastLayer);
    toastLayer->setPage(home);
    // The presenters are made at their first use, which may come after this root is gone: they get
    // guarded pointers, never dangling ones. Dialogs open in the toast layer, under its toasts.
    registry.put<ToastPresenter>([layer = QPointer<ToastLayer>(toastLayer)] {
        return std::make_unique<LayerToastPresenter>(layer.data());
    });
    registry.put<DialogPresenter>(
        [layer = QPointer<ToastLayer>(toastLayer)] { return std::make_unique<WidgetDialogPresenter>(layer.data()); });
    registry.put<LoginPresenter>([layer = QPointer<ToastLayer>(toastLayer)] {
        return std::make_unique<WidgetLoginPresenter>(layer.data(), GlobalBinding::loginControllers());
    });
    registry.put<FilePicker>([self = QPointer<MyApp>(this)] { return std::make_unique<WidgetFilePicker>(self.data()); });
}

HomePage::Services MyApp::homeServices()
{
    // Made in the order written: the session is restored (or ended), the home controller loads the
    // carousel and the public IP, the connection service binds its libraries.
    return {
        UserService::to(),
        HomeController::to(),
        ProcessProxyController::to(),
        AccelerateService::to(),
        ProxyListConfigController::to(),
        DynamicResidentController::to(),
        StaticResidentController::to(),
        apiClient(),
        []() -> std::optional<QString> {
            ServiceRegistry& registry = ServiceRegistry::instance();
            if (!registry.isRegistered<VersionInfo>())
                return std::nullopt;
            return registry.find<VersionInfo>().version();
        },
    };
}

bool MyApp::event(QEvent* event)
{
    if (event->type() == QEvent::LocaleChange) {
        const QStringList languages = QLocale::system().uiLanguages();
        if (!languages.isEmpty()) {
            QLocale::setDefault(QLocale(languages.first()));
            Translations::instance().setCurrentLocale(QLocale(languages.first()));
        }
    }
    return QWidget::event(event);
}
