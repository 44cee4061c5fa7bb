#include "MyApp.h"

#include "binding/GlobalBinding.h"
#include "binding/ServiceRegistry.h"
#include "i18n/AppLocales.h"
#include "i18n/Translations.h"
#include "views/dialog/MessageDialog.h"
#include "views/home/HomePage.h"
#include "views/login/LoginDialog.h"
#include "views/toast/ToastLayer.h"
#include "widget/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>

MyApp::MyApp(QWidget* parent) : QWidget(parent)
{
    QGuiApplication::setApplicationDisplayName(QLatin1String(title));
    setWindowTitle(QLatin1String(title));
    qApp->setStyleSheet(Theme::styleSheet());

    // Chinese (China) whatever the system says; only a change of the system's languages while the
    // program runs moves it (see event()).
    QLocale::setDefault(localeOf(AppLocales::zh));
    Translations::instance().setCurrentLocale(localeOf(AppLocales::zh));

    ServiceRegistry& registry = ServiceRegistry::instance();
    GlobalBinding::dependencies(registry);

    home = new HomePage;
    auto* toastLayer = new ToastLayer(home);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toastLayer);
    registry.put<ToastPresenter>([toastLayer] { return std::make_unique<LayerToastPresenter>(toastLayer); });
    registry.put<DialogPresenter>([this] { return std::make_unique<WidgetDialogPresenter>(this); });
    registry.put<LoginPresenter>([this] { return std::make_unique<WidgetLoginPresenter>(this); });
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
