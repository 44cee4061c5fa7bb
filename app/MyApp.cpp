#include "MyApp.h"

#include "binding/GlobalBinding.h"
#include "binding/ServiceRegistry.h"
#include "i18n/AppLocales.h"
#include "views/home/HomePage.h"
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

    GlobalBinding::dependencies(ServiceRegistry::instance());

    home = new HomePage;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ToastLayer(home));
}

bool MyApp::event(QEvent* event)
{
    if (event->type() == QEvent::LocaleChange) {
        const QStringList languages = QLocale::system().uiLanguages();
        if (!languages.isEmpty())
            QLocale::setDefault(QLocale(languages.first()));
    }
    return QWidget::event(event);
}
