// The product through its real window (offscreen) against a sandbox of its own, acting as a person would:
// widgets found by object name, clicked and typed into with QTest.
#include "MainWindow.h"
#include "MyApp.h"
#include "Recorders.h"
#include "SandboxProgram.h"
#include "TaskWait.h"
#include "TestPaths.h"
#include "WindowDriver.h"
#include "base/FirstFrame.h"
#include "binding/ServiceRegistry.h"
#include "http/ApiClient.h"
#include "platform/UrlLauncher.h"
#include "platform/VersionInfo.h"
#include "presenter/DialogUtil.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "views/dialog/MessageDialog.h"
#include "views/dialog/UpdateDialog.h"
#include "views/home/HomePage.h"
#include "views/login/LoginController.h"
#include "views/login/LoginDialog.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/process_proxy/ProcessProxyView.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentCard.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentCard.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"
#include "widget/AccProgress.h"
#include "widget/AppButton.h"
#include "widget/AppDropDownButton.h"
#include "widget/AppMenuFlyout.h"
#include "widget/FlowChart.h"

#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

// Each test starts its own sandbox service, sets the program up against it, opens the real window,
// then closes the window before the sandbox stops. Actions go in through the widgets, while
// results are read from three sides: widget text, the program's own controllers and services, and
// the sandbox's control paths. Most steps finish asynchronously, so a test waits for a state with
// atRest or a QTRY check before it touches what depends on that state. The tests share the members
// below, but init replaces their values each time, so no test relies on what an earlier one did.
class TestEndToEnd : public testing::WindowDriver
{
    Q_OBJECT

private:
    std::unique_ptr<testing::SandboxProcess> sandbox;
    std::unique_ptr<QTemporaryDir> folder;
    quint16 inbound = 0;

    // With a path alone this reads sandbox state; with a body it changes it. Tests use it to
    // create conditions the window cannot, such as an account without traffic, and to check what
    // arrived at the service's side.
    QJsonObject control(const QString& path, const QJsonObject& body = {}) { return testing::control(*sandbox, path, body); }

private slots:
    void init()
    {
        sandbox = std::make_unique<testing::SandboxProcess>(testing::sandboxProgram());
        // A failed check in init keeps the test itself from running, and the sandbox's output
        // becomes the failure message.
        QVERIFY2(sandbox->start(), qPrintable(sandbox->output().join('\n')));
        folder = std::make_unique<QTemporaryDir>();
        inbound = testing::freePort();
        // The port goes into the environment before the program is set up. The traffic test later
        // sends its request to this same number, so both must come from the one field.
        qputenv("PXCORE_LISTEN", QByteArray("127.0.0.1:") + QByteArray::number(inbound));
        testing::setUpProgramAgainst(*sandbox, folder->path(), testing::pluginDir());
        openWindow();
    }

    void cleanup()
    {
        // The window goes first, so the program is not left on screen talking to a service that
        // has stopped. The folder stays until the next init replaces it or the test object ends.
        closeWindow();
        sandbox.reset();
    }

    void signInBuildConnectAndDisconnect()
    {
        signIn();
        QCOMPARE(find<QLabel>("remainingValue1")->text(), QString("4"));

        // A place with spaces, sticky for 10 minutes, the long-term package.
        auto* card = root->findChild<DynamicResidentCard*>();
        choose(card->countryDropDown(), "美国");
        choose(card->regionDropDown(), "New York");
        choose(card->cityDropDown(), "New York");
        choose(card->packageTypeDropDown(), "长效动态套餐");
        QTest::mouseClick(card->stickyChoice(), Qt::LeftButton);
        // The field already holds a value, so it is selected and typed over; otherwise the digits
        // would be added to it. Return then commits the 10, which is read back from the controller
        // and again as "time-10" in the gateway user.
        card->minutesInput()->setFocus();
        card->minutesInput()->selectAll();
        QTest::keyClicks(card->minutesInput(), "10");
        QTest::keyClick(card->minutesInput(), Qt::Key_Return);
        QCOMPARE(DynamicResidentController::to().ipTime(), 10);

        QTest::mouseClick(card->connectButton(), Qt::LeftButton);
        QVERIFY(atRest(ConnectState::connected));
        QTRY_COMPARE(card->connectButton()->text(), QString("断开连接"));
        QVERIFY(find<QLabel>("connectedBadge")->isVisible());
        QCOMPARE(badgeOffset(), 100); // over the first tab
        // Polling has to catch the first second. Once the ring moves on to 00:00:02 this
        // comparison can no longer succeed, so keep slow steps from getting between the connection
        // and this line.
        QTRY_COMPARE_WITH_TIMEOUT(ringText(0), QString("00:00:01"), 3000);
        // The name is compared whole, as the sandbox's gateway received it: the choice 美国 arrives
        // as US, and "New York" loses its space. The session part is compared too, so it must come
        // out the same on every run.
        QCOMPARE(control("/control/account?username=13800138000").value("lastGatewayUser").toString(),
                 QString("customer-demo01-country-US-region-NewYork-city-NewYork-session-mk3vd82wr-time-10-tl-2"));

        // Traffic through the line shows in today's figures and, after the chart's refresh (what the
        // minute's timer does), in the chart.
        auto* chart = card->chart();
        // Summing the points avoids having to know which of them the new traffic lands in. The
        // points are read afresh on each call, so the function can be polled.
        const auto chartTotal = [chart] {
            double total = 0;
            for (const QPointF& point : chart->points())
                total += point.y();
            return total;
        };
        // Refreshed before the baseline is taken, so that a later rise cannot come from figures
        // the chart had merely not loaded yet.
        testing::waitFor(DynamicResidentController::to().getTodayUsedFlow());
        const double shownBefore = chartTotal();
        const double before = control("/control/account?username=13800138000").value("usedTodayBytes").toDouble();
        QVERIFY(testing::fetchThroughInbound(*sandbox, inbound, "/zh-CN/packageOrder?through=line"));
        // The sandbox must have counted the bytes before the program asks again; an earlier
        // refresh could fetch the old figure, and the chart check below would then wait for a rise
        // that never comes.
        QTRY_VERIFY_WITH_TIMEOUT(control("/control/account?username=13800138000").value("usedTodayBytes").toDouble() >
                                     before,
                                 10000);
        testing::waitFor(DynamicResidentController::to().getTodayUsedFlow());
        QTRY_VERIFY(chartTotal() > shownBefore);

        // The ring disconnects.
        auto* ring = find<AccProgress>("accProgress0");
        QTest::mouseClick(ring, Qt::LeftButton);
        QVERIFY(atRest(ConnectState::disconnected));
        QTRY_COMPARE(ringText(0), QString("未连接"));
        QVERIFY(!find<QLabel>("connectedBadge")->isVisible());
        QTRY_COMPARE(card->connectButton()->text(), QString("一键连接"));
    }

    void staticSwitchAndLogoutWhileConnected()
    {
        signIn();
        find<QTabBar>("productTabs")->setCurrentIndex(1);
        auto* card = root->findChild<StaticResidentCard*>();
        // The rows arrive after the tab is switched, so rowButton(0) is not used until all four
        // are there.
        QTRY_COMPARE_WITH_TIMEOUT(card->rowCount(), 4, 10000);
        QTest::mouseClick(card->rowButton(0), Qt::LeftButton);
        QVERIFY(atRest(ConnectState::connected));
        QTRY_COMPARE(card->rowButton(0)->text(), QString("断开连接"));
        QCOMPARE(badgeOffset(), 232); // over the second tab

        // Another row: asked first, then the first line goes down and the second comes up.
        QTest::mouseClick(card->rowButton(1), Qt::LeftButton);
        QTRY_VERIFY(root->findChild<MessageDialog*>());
        auto* dialog = root->findChild<MessageDialog*>();
        QCOMPARE(dialog->findChild<QLabel*>("dialogMessage")->text(), QString("是否断开当前连接，切换到此线路？"));
        clickAppButton("dialogConfirm", dialog);
        // The state is already "connected" on the first line, so atRest alone could pass before
        // the switch begins. Waiting for the second row's cbiId shows that the line has changed;
        // the entity is tested first because there may be none between the two lines.
        QTRY_VERIFY_WITH_TIMEOUT(AccelerateService::to().accEntity() &&
                                     AccelerateService::to().accEntity()->cbiId == StaticResidentController::to().ipList().at(1).cbiId,
                                 20000);
        QVERIFY(atRest(ConnectState::connected));
        QTRY_COMPARE(card->rowButton(1)->text(), QString("断开连接"));
        QCOMPARE(card->rowButton(0)->text(), QString("连接代理"));

        // Logging out ends the connection; the cards show "--".
        root->homePage()->openUserMenu();
        QTRY_VERIFY(QApplication::activePopupWidget() || root->homePage()->findChild<QWidget*>("userMenu"));
        QWidget* menu = nullptr;
        // The menu is a window of its own and not necessarily a child of the page, so it is looked
        // for among the visible top-level widgets. If none matches, the check below stops the test
        // before the pointer is used.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == "userMenu" && top->isVisible())
                menu = top;
        }
        QVERIFY(menu);
        QTest::mouseClick(menu->findChild<QWidget*>("menuLogout"), Qt::LeftButton);
        QVERIFY(atRest(ConnectState::disconnected));
        QTRY_COMPARE(find<QLabel>("remainingValue0")->text(), QString("--"));
        QCOMPARE(find<QLabel>("remainingValue1")->text(), QString("--"));
        QTRY_COMPARE(find<QLabel>("accountText")->text(), QString("登录"));
    }

    void refusalsAndAForcedUpdate()
    {
        signIn();
        auto* card = root->findChild<DynamicResidentCard*>();
        // Not certified: the real-name dialog instead of a connection.
        control("/control/account", {{"username", "13800138000"}, {"realName", false}});
        // The account was changed after signing in, so the refusal has to come from the state at
        // the time of connecting.
        QTest::mouseClick(card->connectButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(root->findChild<MessageDialog*>(), 10000);
        QCOMPARE(root->findChild<MessageDialog*>()->findChild<QLabel*>("dialogMessage")->text(),
                 QString("您还未进行实名认证！点击下方按钮前往官网完成认证，即可使用!"));
        QVERIFY(atRest(ConnectState::disconnected));
        root->findChild<MessageDialog*>()->dismiss();
        // The next step looks for a MessageDialog by type only. Were this one still there, that
        // search would find it at once and compare the wrong message.
        QTRY_VERIFY(!root->findChild<MessageDialog*>());

        // No traffic left: its own dialog.
        control("/control/account", {{"username", "13800138000"}, {"realName", true}, {"remainingGb", 0}});
        QTest::mouseClick(card->connectButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(root->findChild<MessageDialog*>(), 10000);
        QCOMPARE(root->findChild<MessageDialog*>()->findChild<QLabel*>("dialogMessage")->text(),
                 QString("当前无可用流量，请先购买套餐"));
        QVERIFY(atRest(ConnectState::disconnected));
        root->findChild<MessageDialog*>()->dismiss();

        // A forced version published now shows up on the next page switch, and cannot be dismissed.
        control("/control/version", {{"version", "99.0.0"}, {"forceUpdate", true}, {"updateContent", "必须更新"},
                                     {"updateUrl", "https://dl.example.net/99.exe"}});
        QTest::mouseClick(find<QWidget>("tabProcessProxy"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(root->findChild<UpdateDialog*>(), 10000);
        auto* update = root->findChild<UpdateDialog*>();
        QVERIFY(update->isForced());
        QTest::mouseClick(update, Qt::LeftButton, {}, QPoint(5, 5));
        // Lets the event loop run for a moment, so that a close started by the click would have
        // taken effect before visibility is checked.
        QTest::qWait(100);
        QVERIFY(update->isVisible());
        update->dismiss();
    }

    void listedApplicationsOnly()
    {
        signIn();
        chooseListedApplicationsOnly();
        auto* page = root->findChild<ProcessProxyView*>();

        // Two programs dropped on the window.
        QVERIFY(dropFiles({QStandardPaths::findExecutable("sh"), QStandardPaths::findExecutable("ls")}));
        QTRY_COMPARE_WITH_TIMEOUT(page->tiles().size(), 2, 5000);

        // Connect a static IP: the component's table holds the program.
        QTest::mouseClick(find<QWidget>("tabProxyList"), Qt::LeftButton);
        find<QTabBar>("productTabs")->setCurrentIndex(1);
        auto* statics = root->findChild<StaticResidentCard*>();
        QTRY_COMPARE_WITH_TIMEOUT(statics->rowCount(), 4, 10000);
        QTest::mouseClick(statics->rowButton(0), Qt::LeftButton);
        QVERIFY(atRest(ConnectState::connected));
        // Dropped as sh, ls but expected as ls, sh: the table's order is not the order of the
        // drop. The tiles do keep it, so removing tile 0 below takes out sh and leaves ls.
        QCOMPARE(testing::proxiedProcesses(), (QStringList{"ls", "sh"}));

        // Removed in delete mode: it leaves the table within two seconds.
        QTest::mouseClick(find<QWidget>("tabProcessProxy"), Qt::LeftButton);
        QTest::mouseClick(page->deleteButton(), Qt::LeftButton);
        // The mark is waited for after delete mode is switched on, since clicking it needs a
        // widget to exist.
        QTRY_VERIFY(ProcessProxyView::deleteMarkOf(page->tiles().at(0)));
        QTest::mouseClick(ProcessProxyView::deleteMarkOf(page->tiles().at(0)), Qt::LeftButton);
        // The line stays connected throughout, so the table has to follow the list without a
        // reconnect.
        QTRY_COMPARE_WITH_TIMEOUT(testing::proxiedProcesses(), QStringList{"ls"}, 2000);
    }
};

// Supplies main and the application object, and runs the private slots in the order declared, with
// init and cleanup around each test. The moc file is included after it because the Q_OBJECT class
// lives in this source file.
QTEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
