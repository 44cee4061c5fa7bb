#include "MainWindow.h"
#include "MyApp.h"
#include "PluginHost.h"
#include "Recorders.h"
#include "Settle.h"
#include "TaskWait.h"
#include "base/FirstFrame.h"
#include "base/KeyValueStore.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "i18n/AppLocales.h"
#include "i18n/Translations.h"
#include "platform/InterfaceFont.h"
#include "platform/PlatformServices.h"
#include "platform/UrlLauncher.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "views/dialog/DialogBarrier.h"
#include "views/dialog/MessageDialog.h"
#include "views/home/HomeController.h"
#include "views/home/HomePage.h"
#include "views/home/NavEntry.h"
#include "views/login/LoginDialog.h"
#include "views/process_proxy/FileSources.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/process_proxy/ProcessProxyView.h"
#include "views/proxy_list_config/ProxyListConfigView.h"
#include "views/proxy_list_config/static_resident/StaticResidentCard.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"
#include "views/toast/ToastLayer.h"
#include "widget/AppButton.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <functional>

class TestMainWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir storeFolder;

private slots:
    void init()
    {
        testing::settle();
        ServiceRegistry::instance().reset();
        ServiceRegistry::instance().putInstance(std::make_unique<netvane::host::PluginHost>());
        // Settings as built; nothing answers at their origin in a test.
        ServiceRegistry::instance().putInstance(std::make_unique<DeploymentSettings>(DeploymentSettings::builtIn()));
        // An empty store: the session that the home page restores is none.
        auto store = std::make_unique<KeyValueStore>(storeFolder.filePath(KeyValueStore::fileName));
        store->load();
        ServiceRegistry::instance().putInstance(std::move(store));
    }

    void cleanup() { testing::settle(); }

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
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(window.pos(), MainWindow::placeIn(available, window.size()));
        QVERIFY(available.contains(window.geometry().topLeft()));
    }

    // Centred in the screen's free area, but its top-left corner (and with it the top bar) always on it.
    void windowStaysOnSmallerScreens_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("topLeft");
        QTest::newRow("larger screen: centred") << QRect(0, 0, 1920, 1080) << QPoint(320, 156);
        QTest::newRow("panel on top") << QRect(0, 32, 1920, 1048) << QPoint(320, 172);
        QTest::newRow("1280 x 720") << QRect(0, 0, 1280, 720) << QPoint(0, 0);
        QTest::newRow("1280 x 720 with a top panel") << QRect(0, 27, 1280, 693) << QPoint(0, 27);
        QTest::newRow("1366 x 768") << QRect(0, 0, 1366, 768) << QPoint(43, 0);
        QTest::newRow("second screen, smaller") << QRect(1920, 0, 1024, 600) << QPoint(1920, 0);
    }

    void windowStaysOnSmallerScreens()
    {
        QFETCH(QRect, available);
        QFETCH(QPoint, topLeft);
        QCOMPARE(MainWindow::placeIn(available, QSize(MainWindow::width, MainWindow::height)), topLeft);
    }

    // The window-system setting made for Qt's X11 plug-in lasts only while it connects: programs started
    // later (the browser) do not inherit it, and a choice made in the environment is left alone.
    void windowSystemTuningLeavesTheEnvironmentAsItWas()
    {
        const QByteArray name = "QT_XCB_NO_MITSHM";
        for (const QByteArray& before : {QByteArray(), QByteArray("0")}) {
            if (before.isNull())
                qunsetenv(name);
            else
                qputenv(name, before);
            WindowSystemTuning tuning;
#ifdef Q_OS_LINUX
            QCOMPARE(qgetenv(name), before.isNull() ? QByteArray("1") : before);
#endif
            tuning.connected();
            QCOMPARE(qEnvironmentVariableIsSet(name), !before.isNull());
            QCOMPARE(qgetenv(name), before.isNull() ? QByteArray() : before);
        }
        qunsetenv(name);
    }

    // One font draws the interface's Chinese and its Latin letters and digits: the desktop's Latin sans
    // would need a second, Chinese font behind it at every size.
    void interfaceFontCoversChineseAndLatin()
    {
        const QFont before = QApplication::font();
        applyInterfaceFont();
        const QFont font = QApplication::font();
        QApplication::setFont(before);
#ifdef Q_OS_LINUX
        const QString family = QFontInfo(font).family();
        const QList<QFontDatabase::WritingSystem> systems = QFontDatabase::writingSystems(family);
        QVERIFY2(systems.contains(QFontDatabase::SimplifiedChinese), qPrintable(family));
        QVERIFY2(systems.contains(QFontDatabase::Latin), qPrintable(family));
        QCOMPARE(font.pointSizeF(), before.pointSizeF());
#endif
    }

    void rootStartsInChineseWhateverTheSystemSays()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        MyApp root;
        QCOMPARE(QLocale().language(), QLocale::Chinese);
        QCOMPARE(QLocale().territory(), QLocale::China);
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("NETVANE"));
        QVERIFY(root.homePage() != nullptr);
    }

    // A style sheet has Qt's style-sheet style polish and paint every widget under it, a tenth of the
    // start-up: the first screen has none but the tab bar's own, and there is no application-wide one.
    // Every widget the first screen builds counts, shown or not (the address tooltips, the minutes input),
    // signed out and signed in.
    void firstScreenCarriesNoStyleSheets_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed out") << false;
        QTest::newRow("signed in") << true;
    }

    void firstScreenCarriesNoStyleSheets()
    {
        QFETCH(bool, signedIn);
        if (signedIn)
            ServiceRegistry::instance().find<KeyValueStore>().setString("token", "T");
        FirstFrame::instance().hold();
        MyApp root;
        // The restored session's name, as its answer would bring it (the request waits for the first frame).
        if (signedIn)
            UserService::to().setMyAccount(QStringLiteral("13800138000"));
        root.resize(1280, 768);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        QCOMPARE(qApp->styleSheet(), QString());
        QCOMPARE(root.findChild<QLabel*>("accountText")->text(),
                 signedIn ? QStringLiteral("13800138000") : QStringLiteral("登录"));
        QVERIFY(root.findChild<QWidget*>("addressTooltip0"));
        QVERIFY(root.findChild<QWidget*>("minutesInput"));
        QStringList styled;
        for (const QWidget* widget : root.homePage()->findChildren<QWidget*>()) {
            if (!widget->styleSheet().isEmpty())
                styled << widget->objectName();
        }
        FirstFrame::instance().release();
        QCOMPARE(styled, QStringList{QStringLiteral("productTabs")});
    }

    void homePageRestoresTheSessionAndBindsTheCore()
    {
        auto& registry = ServiceRegistry::instance();
        std::vector<std::string> calls;
        netvane::host::MethodChannel(registry.find<netvane::host::PluginHost>().programRegistrar(), "px_plugin")
            .setMethodCallHandler([&calls](const netvane::host::MethodCall& call,
                                           std::unique_ptr<netvane::host::MethodResult> result) {
                calls.push_back(call.method);
                result->success(true);
            });
        MyApp root;
        QVERIFY(registry.isRegistered<UserService>());
        QVERIFY(registry.isRegistered<DialogPresenter>());
        QVERIFY(registry.isRegistered<ToastPresenter>());
        QVERIFY(registry.isCreated<AccelerateService>());
        QVERIFY(registry.isCreated<UserService>());
        // No stored token: the session ends at once, leaving the key as an empty text.
        QCOMPARE(registry.find<KeyValueStore>().value("token"), QJsonValue(""));
        QTRY_COMPARE(calls, std::vector<std::string>{"loadLibrary"});
    }

    // The pages not shown at first are built after the first frame, their controllers at start as before;
    // a page chosen before that frame is built at once.
    void pagesNotShownWaitForTheFirstFrame()
    {
        auto& registry = ServiceRegistry::instance();
        FirstFrame::instance().hold();
        MyApp root;
        QVERIFY(registry.isCreated<StaticResidentController>());
        QVERIFY(registry.isCreated<ProcessProxyController>());
        QVERIFY(!root.findChild<StaticResidentCard*>());
        QVERIFY(!root.findChild<ProcessProxyView*>());

        auto* tabs = root.findChild<QTabBar*>("productTabs");
        tabs->setCurrentIndex(1);
        auto* staticCard = root.findChild<StaticResidentCard*>();
        QVERIFY(staticCard);
        QVERIFY(staticCard->isVisibleTo(&root));
        QVERIFY(!root.findChild<ProcessProxyView*>());

        FirstFrame::instance().release();
        QVERIFY(root.findChild<ProcessProxyView*>());
        QCOMPARE(root.findChildren<StaticResidentCard*>().size(), 1);
        HomeController::to().setTabIndex(1);
        QVERIFY(root.findChild<ProcessProxyView*>()->isVisibleTo(&root));
        HomeController::to().setTabIndex(0);
        tabs->setCurrentIndex(0);
    }

    // Toasts are drawn over an open dialog's dimming, whichever came first.
    void toastsShowAboveDialogs()
    {
        MyApp root;
        root.resize(1280, 768);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        const auto toastIsBright = [&root](const QString& message) {
            QWidget* toast = nullptr;
            for (QLabel* label : root.findChildren<QLabel*>()) {
                if (label->text() == message)
                    toast = label->parentWidget();
            }
            if (!toast)
                return false;
            const QImage shot = root.grab().toImage();
            return shot.pixelColor(toast->mapTo(&root, QPoint(4, toast->height() / 2))) == QColor(0xFFFFE2E2);
        };
        DialogUtil::showDialog(QStringLiteral("第一个对话框"));
        ToastLoadingUtil::showWarnToast(QStringLiteral("验证码已发送"));
        QTest::qWait(ToastLayer::warnMoveMs + 100);
        QVERIFY(toastIsBright(QStringLiteral("验证码已发送")));
        DialogUtil::showDialog(QStringLiteral("第二个对话框"));
        QTest::qWait(50);
        QVERIFY(toastIsBright(QStringLiteral("验证码已发送")));
        DialogUtil::closeDialog();
        DialogUtil::closeDialog();
    }

    // With a dialog open, the keyboard reaches only the dialog: Tab cycles inside it and Space never
    // presses a button of the page behind it.
    void dialogsKeepTheKeyboard_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::newRow("message") << "message";
        QTest::newRow("forced update") << "forced update";
        QTest::newRow("login") << "login";
    }

    void dialogsKeepTheKeyboard()
    {
        QFETCH(QString, dialog);
        ServiceRegistry::instance().putInstance<UrlLauncher>(std::make_unique<testing::RecordingBrowser>());
        MainWindow window;
        auto* root = new MyApp;
        window.setRoot(root);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        int pagePresses = 0;
        QWidget* pageButton = nullptr;
        for (QAbstractButton* button : root->homePage()->findChildren<QAbstractButton*>()) {
            connect(button, &QAbstractButton::pressed, this, [&pagePresses] { ++pagePresses; });
            if (!pageButton && button->isVisible() && (button->focusPolicy() & Qt::TabFocus))
                pageButton = button;
        }
        QVERIFY(pageButton);
        pageButton->setFocus();
        QCOMPARE(QApplication::focusWidget(), pageButton);

        if (dialog == "message")
            DialogUtil::showDialog(QStringLiteral("是否断开当前连接，切换到此线路？"));
        else if (dialog == "forced update")
            DialogUtil::showUpdateDialog(QStringLiteral("修复问题"), true, QStringLiteral("https://example.invalid/"));
        else
            ServiceRegistry::instance().find<LoginPresenter>().showLogin(false);
        QTest::qWait(50);
        const auto inDialog = [root] {
            QWidget* focused = QApplication::focusWidget();
            for (QWidget* barrier : root->findChildren<DialogBarrier*>()) {
                if (focused == barrier || barrier->isAncestorOf(focused))
                    return true;
            }
            return false;
        };
        QVERIFY(inDialog());
        QWidget* first = QApplication::focusWidget();
        bool cameBack = false;
        for (int press = 0; press < 12; ++press) {
            QTest::keyClick(window.windowHandle(), press % 4 == 3 ? Qt::Key_Backtab : Qt::Key_Tab);
            QVERIFY2(inDialog(), qPrintable(QStringLiteral("after key %1").arg(press)));
            cameBack = cameBack || (press > 0 && QApplication::focusWidget() == first);
        }
        QVERIFY(cameBack);
        // Focus put behind the dialog by other means is taken back.
        pageButton->setFocus();
        QVERIFY(inDialog());
        // Space acts on the dialog's own control (a button there may close it), never on the page.
        QTest::keyClick(window.windowHandle(), Qt::Key_Space);
        QCOMPARE(pagePresses, 0);
    }

    // Every way of closing the window (Alt+F4, the task bar: a close event) asks as the close button does,
    // also over a forced update's dialog; cancel keeps the window, confirm closes it.
    void everyCloseAsksFirst_data()
    {
        QTest::addColumn<bool>("forcedUpdate");
        QTest::newRow("nothing open") << false;
        QTest::newRow("a forced update's dialog up") << true;
    }

    void everyCloseAsksFirst()
    {
        QFETCH(bool, forcedUpdate);
        ServiceRegistry::instance().putInstance<UrlLauncher>(std::make_unique<testing::RecordingBrowser>());
        MainWindow window;
        auto* root = new MyApp;
        window.setRoot(root);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (forcedUpdate)
            DialogUtil::showUpdateDialog(QStringLiteral("修复问题"), true, QStringLiteral("https://example.invalid/"));
        const auto askingButton = [root](const QString& name) -> QWidget* {
            for (QLabel* label : root->findChildren<QLabel*>(QStringLiteral("dialogMessage"))) {
                if (label->text() == QStringLiteral("确定退出NETVANE吗") && label->isVisible())
                    return label->parentWidget()->findChild<QWidget*>(name);
            }
            return nullptr;
        };

        QVERIFY(!window.close());
        QVERIFY(window.isVisible());
        QWidget* cancel = askingButton(QStringLiteral("dialogCancel"));
        QVERIFY(cancel);
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_VERIFY(!askingButton(QStringLiteral("dialogCancel")));
        QVERIFY(window.isVisible());

        QVERIFY(!window.close());
        QWidget* confirm = askingButton(QStringLiteral("dialogConfirm"));
        QVERIFY(confirm);
        QTest::mouseClick(confirm, Qt::LeftButton);
        QTRY_VERIFY(!window.isVisible());
    }

    // A change of language while the window is up re-renders the texts already shown.
    void shownTextsFollowTheLanguage()
    {
        MyApp root;
        root.resize(1280, 768);
        ServiceRegistry::instance().find<LoginPresenter>().showLogin(false);
        auto* login = root.findChild<LoginDialog*>();
        QVERIFY(login);
        const auto shown = [&root, login] {
            return QStringList{root.findChild<NavEntry*>("tabProxyList")->label(),
                               root.findChild<QTabBar*>("productTabs")->tabText(1),
                               root.findChild<AppButton*>("buy0")->style().text,
                               root.findChild<AppButton*>("mainButton")->style().text,
                               login->findChild<QLabel*>("loginTitle")->text(),
                               login->findChild<QLineEdit*>("loginAccount")->placeholderText()};
        };
        const auto texts = [] {
            QStringList all;
            for (const char* key : {"proxy_list_config", "static_residential", "buy", "select_file", "login",
                                    "hint_input_account"})
                all << translate(key);
            return all;
        };
        const QStringList chinese = texts();
        QCOMPARE(chinese.first(), QStringLiteral("代理列表/配置"));
        QCOMPARE(shown(), chinese);
        Translations::instance().setCurrentLocale(localeOf(AppLocales::en));
        const QStringList english = texts();
        for (int i = 0; i < chinese.size(); ++i)
            QVERIFY2(english[i] != chinese[i], qPrintable(english[i]));
        QCOMPARE(shown(), english);
        Translations::instance().setCurrentLocale(localeOf(AppLocales::zh));
        QCOMPARE(shown(), chinese);
        delete login;
    }

    // What is open when the language changes follows it too: a confirmation dialog, the file dialog and the
    // user menu (which widens to its labels); the product tabs widen to their labels, the badge keeping to
    // the end of its tab; the fixed "代理IP使用中..." stays.
    void openWindowsFollowTheLanguage()
    {
        MyApp root;
        root.resize(1280, 768);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        root.findChild<QAbstractButton*>("proxyListedMark")->click();
        auto* dialog = root.findChild<MessageDialog*>();
        QVERIFY(dialog);
        auto* tabs = root.findChild<QTabBar*>("productTabs");
        auto* badge = root.findChild<QLabel*>("connectedBadge");
        const auto checkPage = [&] {
            QCOMPARE(dialog->findChild<QLabel*>("dialogMessage")->text(), translate("proxy_change_tips"));
            QCOMPARE(dialog->findChild<AppButton*>("dialogCancel")->style().text, translate("cancel"));
            QCOMPARE(dialog->findChild<AppButton*>("dialogConfirm")->style().text, translate("sure"));
            QFont tabFont = tabs->font();
            tabFont.setPixelSize(16);
            for (int tab = 0; tab < 2; ++tab)
                QVERIFY(tabs->tabRect(tab).width() >= QFontMetrics(tabFont).horizontalAdvance(tabs->tabText(tab)));
            QCOMPARE(badge->x(), tabs->x() + tabs->tabRect(0).right() + 1 - 32);
            // The badge stays clear of the centred label that it marks.
            const QRect marked = tabs->tabRect(0);
            const int labelEnd =
                marked.left() + (marked.width() + QFontMetrics(tabFont).horizontalAdvance(tabs->tabText(0))) / 2;
            QVERIFY2(badge->x() >= tabs->x() + labelEnd, qPrintable(tabs->tabText(0)));
            QCOMPARE(ProxyListConfigView::proxyShown(0, QStringLiteral("1.2.3.4"), std::nullopt, 0).value,
                     std::optional<QString>(QStringLiteral("代理IP使用中...")));
        };
        // Each language in turn, Chinese again last, with `more` checking what else is open.
        const auto throughLanguages = [&](const std::function<void()>& more) {
            for (const AppLocales locale : {AppLocales::zh, AppLocales::en, AppLocales::zh}) {
                Translations::instance().setCurrentLocale(localeOf(locale));
                checkPage();
                more();
            }
        };

        // The file dialog (modal: it closes the user menu, so each is looked at on its own).
        QCoro::Task<std::optional<QString>> picking = ServiceRegistry::instance().find<FilePicker>().pickExecutable();
        auto* files = root.findChild<QFileDialog*>();
        QVERIFY(files);
        throughLanguages([&] { QCOMPARE(files->windowTitle(), translate("select_file")); });
        files->reject();
        QVERIFY(testing::waitFor(std::move(picking)).has_value());

        root.homePage()->openUserMenu();
        QPointer<QWidget> menu = root.findChild<QWidget*>("userMenu");
        QVERIFY(menu);
        throughLanguages([&] {
            const std::array<std::pair<const char*, const char*>, 4> entries{{{"menuUpdate", "version_update"},
                                                                             {"menuWebsite", "official_website"},
                                                                             {"menuCertification", "certification"},
                                                                             {"menuLogout", "logout"}}};
            QVERIFY(menu);
            for (const auto& [name, key] : entries) {
                auto* entry = menu->findChild<NavEntry*>(name);
                QCOMPARE(entry->label(), translate(key));
                QTRY_VERIFY2(entry->fullWidth() <= entry->width(), name); // once the resized menu is laid out
            }
            const bool english = Translations::instance().currentLocale() == localeOf(AppLocales::en);
            QCOMPARE(tabs->tabRect(0).width() > 132, english);
            if (!english) {
                QCOMPARE(tabs->tabRect(1).width(), 132);
                QCOMPARE(badge->x(), tabs->x() + 100);
            }
        });
        menu->close();
        DialogUtil::closeDialog();
    }

    // Qt's own texts (its dialogs' buttons) are in the program's language, from Qt's translations.
    void qtTextsFollowTheLanguage()
    {
        MyApp root;
        QVERIFY(Translations::instance().hasQtTexts());
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
        Translations::instance().setCurrentLocale(localeOf(AppLocales::en));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        Translations::instance().setCurrentLocale(localeOf(AppLocales::zh));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
