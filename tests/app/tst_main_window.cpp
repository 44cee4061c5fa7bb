#include "MainWindow.h"
#include "MyApp.h"
#include "binding/ServiceRegistry.h"
#include "service/UserService.h"
#include "views/home/HomePage.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init() { ServiceRegistry::instance().reset(); }

    void windowOptionsAndShow()
    {
        MainWindow window;
        bool shown = false;
        window.readyToShow([&shown] { shown = true; });
        QVERIFY(!window.isVisible());
        QTRY_VERIFY(shown);

        QVERIFY(window.isVisible());
        QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(!window.windowFlags().testFlag(Qt::Tool));
        QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(window.size(), QSize(1280, 768));
        QCOMPARE(window.minimumSize(), QSize(1280, 768));
        QCOMPARE(window.maximumSize(), QSize(1280, 768));
        QCOMPARE(window.geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    }

    void rootStartsInChineseWhateverTheSystemSays()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        MyApp root(ServiceRegistry::instance());
        QCOMPARE(QLocale().language(), QLocale::Chinese);
        QCOMPARE(QLocale().territory(), QLocale::China);
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("NETVANE"));
        QVERIFY(root.homePage() != nullptr);
    }

    void rootRegistersServicesWithoutCreatingThem()
    {
        MyApp root(ServiceRegistry::instance());
        QCOMPARE(ServiceRegistry::instance().registered().size(), size_t{8});
        QVERIFY(ServiceRegistry::instance().isRegistered<UserService>());
        QVERIFY(ServiceRegistry::instance().created().empty());
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
