// The main window's logic and the proxy list page: web-page addresses, the carousel, the ring's looks,
// the proxy value rules and the remaining-amount card.
#include "EventCounters.h"
#include "FakeServiceProgram.h"
#include "MyApp.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "TaskWait.h"
#include "base/DateUtil.h"
#include "base/KeyValueStore.h"
#include "binding/ServiceRegistry.h"
#include "constants/ApiUri.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "platform/UrlLauncher.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "service/WebPages.h"
#include "views/home/Carousel.h"
#include "views/home/HomeController.h"
#include "views/home/HomePage.h"
#include "views/home/NavEntry.h"
#include "views/login/LoginDialog.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/ProxyListConfigView.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"
#include "widget/AccProgress.h"
#include "widget/AppButton.h"

#include <QBackingStore>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using testing::ScriptedAnswer;
using testing::envelope;

// Pure rules such as addresses, times, ring looks and proxy values are checked from data rows. The
// other tests script the fake server, build the page or widget, act on it, and then read the
// widgets, the request counts or the recorders put into the service registry. Controllers and
// services are reached through their shared to() instances, so replacements and tokens are put in
// place before the action that uses them.
class TestHome : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testing::FakeServiceProgram> program;
    // Points into program, so it is valid from init() until cleanup() of the same test or data
    // row.
    testing::FakeServer* server = nullptr;

private slots:
    void init()
    {
        program = std::make_unique<testing::FakeServiceProgram>();
        QVERIFY(program->setUp());
        server = &program->server;
        // Shortens the ring's run to 20 ms, so the tests that wait for the ring to arrive take
        // little time.
        AccelerateService::to().connectProgress().progressCtrl().setDuration(20);
    }

    void cleanup() { program.reset(); }

    void tokenGoesLastOrInPlace_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("opened");
        // The address already has a query, so the token is joined with & after the last parameter.
        QTest::newRow("added last") << "https://x.example/zh-CN/packageOrder?packageType=2" << "T"
                                    << "https://x.example/zh-CN/packageOrder?packageType=2&token=T";
        // The first token takes the new value where it stands and the second is dropped, leaving a
        // single token in the address.
        QTest::newRow("replaced in place") << "https://x.example/p?token=old&a=1&token=again" << "T"
                                           << "https://x.example/p?token=T&a=1";
        QTest::newRow("logged out: unchanged") << "https://x.example/p?a=1" << "" << "https://x.example/p?a=1";
        // The space becomes %20 and the ampersand %26. Left raw, the ampersand would end the token
        // and start another parameter.
        QTest::newRow("encoded") << "https://x.example/p" << "a b&c" << "https://x.example/p?token=a%20b%26c";
    }

    void tokenGoesLastOrInPlace()
    {
        QFETCH(QString, url);
        QFETCH(QString, token);
        QFETCH(QString, opened);
        QCOMPARE(withToken(url, token), opened);
    }

    void formatTimeWithSecond_data()
    {
        // The rows wrap their numbers in qint64() because Qt Test wants the exact column type, and
        // a bare literal is an int.
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "00:00:00";
        QTest::newRow("65") << qint64(65) << "00:01:05";
        QTest::newRow("3661") << qint64(3661) << "01:01:01";
        // 360000 / 3600 = 100: the hours grow to a third digit and are not carried over into days.
        QTest::newRow("360000") << qint64(360000) << "100:00:00";
    }

    void formatTimeWithSecond()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(DateUtil::formatTimeWithSecond(seconds), text);
    }

    void ringLooks_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("ownKind");
        QTest::addColumn<bool>("hovered");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<bool>("clickable");
        QTest::addColumn<double>("progress");
        QTest::addColumn<bool>("comingUp");
        // The value's sign and size pick the look: 0 is disconnected, between 0 and 1 under way, 1
        // or -1 connected, and between -1 and 0 closing. The last column tells whether the ring is
        // on its way up.
        QTest::newRow("0") << 0.0 << true << false << "未连接"
                           << "disconnected" << false << 0.0 << true;
        QTest::newRow("0.4") << 0.4 << true << false << "连接中..."
                             << "processing" << false << 0.4 << true;
        // The connected text is the time connected: 65 seconds are passed to lookFor() below,
        // hence 00:01:05.
        QTest::newRow("1") << 1.0 << true << false << "00:01:05"
                           << "connected" << true << 1.0 << true;
        // Hovering changes the text and the picture of a connected ring; the progress stays as it
        // is.
        QTest::newRow("1 hovered") << 1.0 << true << true << "点击断开"
                                   << "connected_hover" << true << 1.0 << true;
        // Closing starts at -1, where the ring still looks connected and can still be clicked.
        QTest::newRow("-1") << -1.0 << true << false << "00:01:05"
                            << "connected" << true << -1.0 << false;
        // Once closing has moved off -1 the ring cannot be clicked, and hovering no longer changes
        // its look.
        QTest::newRow("-0.8") << -0.8 << true << true << "正在断开"
                              << "processing" << false << -0.8 << false;
        // A connection of another kind leaves this ring looking disconnected: its progress is 0
        // although the value is 1, and hovering has no effect.
        QTest::newRow("other kind") << 1.0 << false << true << "未连接"
                                    << "disconnected" << false << 0.0 << true;
        // After a failure the ring runs back from where it stood: never "connecting" on the way.
        QTest::newRow("0.4, failed") << 0.4 << true << false << "正在断开"
                                     << "processing" << false << 0.4 << false;
        // The value alone cannot tell a connecting ring from one falling back, as both lie between
        // 0 and 1. The false in the last column makes the text say it is disconnecting.
        QTest::newRow("0.7, back to 0") << 0.7 << true << false << "正在断开"
                                        << "processing" << false << 0.7 << false;
    }

    void ringLooks()
    {
        QFETCH(double, value);
        QFETCH(bool, ownKind);
        QFETCH(bool, hovered);
        QFETCH(QString, text);
        QFETCH(QString, picture);
        QFETCH(bool, clickable);
        QFETCH(double, progress);
        QFETCH(bool, comingUp);
        const AccProgress::Look look = AccProgress::lookFor(value, ownKind, hovered, 65, comingUp);
        QCOMPARE(look.text, text);
        // The rows hold only the part of the picture's name that varies.
        QCOMPARE(look.picture, "images/acc_progress_" + picture + ".webp");
        QCOMPARE(look.clickable, clickable);
        QCOMPARE(look.progress, progress);
    }

    void closingRunsFromMinusOne()
    {
        ConnectProgress& ring = AccelerateService::to().connectProgress();
        // The ring has to stand at 1 first, since closing is checked as a run that starts from a
        // full connection.
        testing::waitForVoid(ring.setCircleProgress(1));
        QCOMPARE(ring.circleProgress(), 1.0);
        QList<double> values;
        connect(&ring, &ConnectProgress::circleProgressValueChanged, this,
                [&] { values << ring.circleProgress(); });
        // With true as second argument the run is a closing one: it jumps from 1 to -1 and climbs
        // to -0.6, so the target is given as a positive amount and kept as a negative one.
        testing::waitForVoid(ring.setCircleProgress(0.6, true));
        QCOMPARE(values.first(), -1.0);
        QCOMPARE(ring.circleProgress(), -0.6);
        // From the negative side the ring goes on to 0, which ends the closing.
        testing::waitForVoid(ring.setCircleProgress(0));
        QCOMPARE(ring.circleProgress(), 0.0);
    }

    void proxyValueRules_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("lineType");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("address");
        // A card shows its proxy only when the line in use is of its own type. The dynamic card
        // shows a fixed text in place of the IP, and the static card shows the IP with its region.
        QTest::newRow("dynamic card, dynamic line") << 0 << 0 << "代理IP使用中..." << "";
        QTest::newRow("static card, static line") << 1 << 1 << "127.0.0.2" << "美国/纽约";
        QTest::newRow("dynamic card, static line") << 0 << 1 << "" << "";
        // The data-center line is type 2, so the static card, kind 1, shows neither value nor
        // address.
        QTest::newRow("static card, data-center line") << 1 << 2 << "" << "";
    }

    void proxyValueRules()
    {
        QFETCH(int, kind);
        QFETCH(int, lineType);
        QFETCH(QString, value);
        QFETCH(QString, address);
        // The IP and, for the lines that have one, the region are passed in even where the card
        // must not show them, so the empty results come from the rule and not from missing input.
        const auto shown = ProxyListConfigView::proxyShown(kind, QStringLiteral("127.0.0.2"),
                                                           lineType == 0 ? QString() : QStringLiteral("美国/纽约"), lineType);
        // An absent value is read as an empty string, so that the rows can write it as "".
        QCOMPARE(shown.value.value_or(QString()), value);
        QCOMPARE(shown.address, address);
    }

    void carouselParsing()
    {
        HomeController& home = HomeController::to();
        const QJsonArray good{QJsonObject{{"picUrl", "https://p/1.webp"}, {"url", "https://l/1"}}};
        server->script("/client/resources/carousel", ScriptedAnswer{200, "application/json", envelope(good)});
        testing::waitForVoid(home.getCarousels());
        QCOMPARE(home.carousels(), (QList<CarouselItem>{{"https://p/1.webp", "https://l/1"}}));
        // The second entry has no picUrl. One bad entry rejects the whole answer, and the list
        // loaded before stays: one item, with the first link.
        const QJsonArray bad{QJsonObject{{"picUrl", "https://p/2.webp"}, {"url", "https://l/2"}},
                             QJsonObject{{"url", "https://l/3"}}};
        server->script("/client/resources/carousel", ScriptedAnswer{200, "application/json", envelope(bad)});
        testing::waitForVoid(home.getCarousels());
        QCOMPARE(home.carousels().size(), 1);
        QCOMPARE(home.carousels()[0].url, QString("https://l/1"));
    }

    // The carousel advances only while it is on screen, and never again once the user touched it.
    void carouselRestsWhileHidden()
    {
        const QJsonArray two{QJsonObject{{"picUrl", "about:1"}, {"url", "https://l/1"}},
                             QJsonObject{{"picUrl", "about:2"}, {"url", "https://l/2"}}};
        server->script("/client/resources/carousel", ScriptedAnswer{200, "application/json", envelope(two)});
        testing::waitForVoid(HomeController::to().getCarousels());
        // The click further down could open the carousel's link; with the recorder registered
        // first, no real browser starts.
        ServiceRegistry::instance().putInstance<UrlLauncher>(std::make_unique<testing::RecordingBrowser>());
        QWidget window;
        // The window is the parent, so it deletes the carousel and also passes its own showing and
        // hiding on to it.
        auto* carousel = new Carousel(HomeController::to(), apiClient(), &window);
        QVERIFY(!carousel->isAdvancing());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(carousel->isAdvancing());
        window.hide();
        QVERIFY(!carousel->isAdvancing());
        window.show();
        QVERIFY(carousel->isAdvancing());
        // This press counts as the user's touch. It stops the advance for good, so hiding and
        // showing the window again must not restart it.
        QTest::mouseClick(carousel, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!carousel->isAdvancing());
        window.hide();
        window.show();
        QVERIFY(!carousel->isAdvancing());
    }

    // A slide paints only frames that move the pictures by a step: at most seven (one every 33 ms over
    // 300 ms but the ease's first pixel, and the last pixel shown at once in place, so its end repaints
    // nothing), and it wakes only for the frames it paints. The corners keep the pane's white.
    void carouselSlidePaintsOnlyMovingFrames()
    {
        QJsonArray items;
        for (const auto& [path, colour] :
             {std::pair("/pictures/1.png", Qt::red), std::pair("/pictures/2.png", Qt::blue)}) {
            // Each picture is a single plain colour, so one pixel is enough to tell which of them
            // is on show.
            QImage picture(320, 160, QImage::Format_RGB32);
            picture.fill(colour);
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            picture.save(&buffer, "PNG");
            server->script(path, ScriptedAnswer{200, "image/png", png});
            items.append(QJsonObject{{"picUrl", server->origin() + path}, {"url", "https://l/"}});
        }
        server->script("/client/resources/carousel", ScriptedAnswer{200, "application/json", envelope(items)});
        testing::waitForVoid(HomeController::to().getCarousels());
        QWidget window;
        // The white background is what must show through at the corners, which are compared with
        // white at the end.
        window.setStyleSheet(QStringLiteral("background: white;"));
        auto* carousel = new Carousel(HomeController::to(), apiClient(), &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The grabbed picture is in device pixels, so the point is scaled by its ratio: (80, 40)
        // is read at (160, 80) on a display with ratio 2. Each grab also paints the carousel.
        const auto colourAt = [carousel](QPoint at) {
            const QImage drawn = carousel->grab().toImage();
            return drawn.pixelColor((QPointF(at) * drawn.devicePixelRatio()).toPoint());
        };
        QTRY_COMPARE(colourAt(QPoint(80, 40)), QColor(Qt::red));
        // Both pictures in (each arrival repaints), before the first slide two seconds after the show.
        QTRY_COMPARE(server->count("/pictures/2.png"), 1);
        // The server's count shows only that the second picture was asked for. The wait lets it
        // arrive and be painted before the counters start.
        QTest::qWait(100);

        // Both counters start here, after loading has settled, so that they see the slide alone.
        testing::PaintCounter counter(carousel);
        testing::TimerCounter wakes(carousel);
        // Each step moves what the window shows and paints only what comes in: what the window holds (its
        // backing store's picture, the one the display is sent, in device pixels) is at every moment what the
        // carousel draws afresh.
        const auto held = [&] {
            // Only a backing store that is an image in memory can be read this way. For any other
            // kind held() returns a null image, which does not equal the drawing it is compared
            // with.
            QPaintDevice* store = window.backingStore()->paintDevice();
            if (store->devType() != QInternal::Image)
                return QImage();
            // The carousel's place in the window is in logical pixels and the stored picture in
            // device pixels, so both corner and size are scaled. Converting both sides to RGB32
            // lets the comparison depend on the colours alone.
            const qreal ratio = carousel->devicePixelRatioF();
            const QRect area = carousel->geometry();
            return static_cast<QImage*>(store)
                ->copy(QRect(area.topLeft() * ratio, area.size() * ratio))
                .convertToFormat(QImage::Format_RGB32);
        };
        const auto drawn = [&] { return carousel->grab().toImage().convertToFormat(QImage::Format_RGB32); };
        // The slide begins by itself after advanceMs. The extra two seconds allow for a slow
        // machine, and if no slide comes the check on looked fails instead of the loop running
        // forever.
        const QDeadlineTimer deadline(Carousel::advanceMs + 2000);
        while (!carousel->isSliding() && !deadline.hasExpired())
            QTest::qWait(1);
        int looked = 0;
        // looked counts the comparisons, and with them the paints that drawn() causes itself; they
        // are subtracted from the count further down.
        for (; carousel->isSliding(); ++looked) {
            QCOMPARE(held(), drawn());
            QTest::qWait(5);
        }
        // At least three looks are needed for the comparison to have seen the slide on its way.
        QVERIFY2(looked >= 3, qPrintable(QString::number(looked)));
        QCOMPARE(carousel->current(), 1);
        // With 25 paints counted and 20 looks, for example, 5 frames belong to the slide.
        const int slideFrames = counter.paints - looked; // each fresh drawing above is a paint too
        QTest::qWait(100);
        // The same number 100 ms later shows that the end of the slide adds no further paint.
        QCOMPARE(counter.paints - looked, slideFrames);
        QVERIFY2(slideFrames >= 2 && slideFrames <= 6, qPrintable(QString::number(slideFrames)));
        // The advance and each later frame: one timer each, all of them painting.
        QCOMPARE(wakes.timers, slideFrames);
        // These grabs paint too, so they come after the last reading of the counters.
        QCOMPARE(colourAt(QPoint(80, 40)), QColor(Qt::blue));
        for (const QPoint corner : {QPoint(0, 0), QPoint(159, 0), QPoint(0, 79), QPoint(159, 79)})
            QCOMPARE(colourAt(corner), QColor(Qt::white));
    }

    void onlyWebAddressesFromTheServiceOpen()
    {
        auto browser = std::make_unique<testing::RecordingBrowser>();
        // The registry takes ownership in the next line, so the plain pointer for reading the
        // record is fetched before the move.
        testing::RecordingBrowser* seen = browser.get();
        ServiceRegistry::instance().putInstance<UrlLauncher>(std::move(browser));
        QVERIFY(openServiceLink("https://a.example/x?y=1"));
        // The scheme is compared without regard to case, so HTTP passes like https. Every other
        // scheme, and text that is no address, returns false and does not reach the launcher,
        // which is why two openings are recorded.
        QVERIFY(openServiceLink("HTTP://a.example/"));
        QVERIFY(!openServiceLink("file:///etc/passwd"));
        QVERIFY(!openServiceLink("javascript:alert(1)"));
        QVERIFY(!openServiceLink("not a url"));
        QCOMPARE(seen->opened.size(), 2);
    }

    // The web-site link opens the site with the session token; a press that leaves it opens nothing.
    void siteLinkOpensTheSite()
    {
        auto browser = std::make_unique<testing::RecordingBrowser>();
        testing::RecordingBrowser* seen = browser.get();
        ServiceRegistry::instance().putInstance<UrlLauncher>(std::move(browser));
        // The token has to be in the store before the link is pressed, as it is added to the
        // address that opens.
        ServiceRegistry::instance().find<KeyValueStore>().setString("token", "T");
        QWidget window;
        auto* home = new HomePage(MyApp::homeServices(), &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The label is found by its object name, so a change of that name has to be made here too.
        auto* link = home->findChild<QLabel*>("siteLink");
        QCOMPARE(link->text(), QUrl(ApiUri::baseUrl()).host());
        QTest::mousePress(link, Qt::LeftButton);
        // The release lies outside the label, at (-5, -5), so the press is not a click. The short
        // wait after it gives a late opening time to show up.
        QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(-5, -5));
        QTest::qWait(20);
        QCOMPARE(seen->opened.size(), 0);
        QTest::mouseClick(link, Qt::LeftButton);
        QTRY_COMPARE(seen->opened.size(), 1);
        // The address must begin with the site's own base and end with the token, the last
        // parameter.
        QVERIFY2(seen->opened.first().startsWith(ApiUri::baseUrl()) && seen->opened.first().endsWith("token=T"),
                 qPrintable(seen->opened.first()));
    }

    // A browser that cannot be opened is told in a toast, for the service's pages and its own links alike.
    void aPageThatCannotOpenSaysSo()
    {
        auto browser = std::make_unique<testing::RecordingBrowser>();
        // The recorder now reports that opening failed, as a system without a usable browser
        // would.
        browser->answer = false;
        ServiceRegistry::instance().putInstance<UrlLauncher>(std::move(browser));
        testing::RecordingToasts* seen = program->toasts;
        // Empties the record, so that the comparison below sees only the warnings of this test.
        seen->warnings.clear();
        QCOMPARE(testing::waitFor(launchOfficial(ApiUri::buy())), std::optional<bool>(false));
        QVERIFY(!openServiceLink("https://a.example/"));
        // QStringList(2, text) is a list with the same text twice: one warning from
        // launchOfficial() and one from openServiceLink().
        QCOMPARE(seen->warnings, QStringList(2, QString::fromUtf8(pageNotOpened)));
        QVERIFY(!openServiceLink("file:///etc/passwd")); // refused, not a browser's fault: no toast
        QCOMPARE(seen->warnings.size(), 2);
    }

    // A line that went down used traffic: the amounts are fetched again, once, and only with a session.
    void amountsRefreshAfterADisconnect()
    {
        ProxyListConfigController& page = ProxyListConfigController::to();
        server->script("/client/index/available", ScriptedAnswer{200, "application/json", envelope("49.50")});
        // The first pass runs through a whole connection without a token, and reaching
        // disconnected must then send no request.
        for (const ConnectState state :
             {ConnectState::connecting, ConnectState::connected, ConnectState::closing, ConnectState::disconnected})
            page.followConnectState(state);
        testing::settle();
        QCOMPARE(server->count("/client/index/available"), 0); // signed out

        ServiceRegistry::instance().find<KeyValueStore>().setString("token", "T");
        // The second pass has a token, fails after being connected and then reports disconnected
        // twice. Only one refresh may come of it, although three of the states mean that the line
        // is down.
        for (const ConnectState state : {ConnectState::connecting,
                                         ConnectState::connected,
                                         ConnectState::failed,
                                         ConnectState::disconnected,
                                         ConnectState::disconnected})
            page.followConnectState(state);
        testing::settle();
        // One refresh asks for three amounts, so 3 requests are one refresh and 6 would be two.
        QCOMPARE(server->count("/client/index/available"), 3);
        QCOMPARE(page.remainingAmounts().value(0), std::optional<QString>("49.50"));
    }

    void tabSwitchesRefreshTheDynamicFiguresTwice()
    {
        ProxyListConfigController& page = ProxyListConfigController::to();
        // Moving to tab 1 comes first, because the figures belong to tab 0 and the test needs a
        // switch back to it.
        page.selectTab(1);
        testing::settle();
        QCOMPARE(server->count("/client/index/available"), 0); // the static tab refreshes nothing
        page.selectTab(0);
        testing::settle();
        QCOMPARE(server->count("/client/index/available"), 6); // start and end of the switch, three each
    }

    void closingTheWindowAsksOnlyAboutLeaving()
    {
        // The recording presenter keeps each question and its options instead of showing a dialog,
        // so the test can read the texts and give the answer itself.
        auto dialogs = std::make_unique<testing::RecordingDialogs>();
        testing::RecordingDialogs* seen = dialogs.get();
        ServiceRegistry::instance().putInstance<DialogPresenter>(std::move(dialogs));
        ServiceRegistry::instance().putInstance<LoginPresenter>(
            std::make_unique<WidgetLoginPresenter>(nullptr, GlobalBinding::loginControllers()));
        QWidget window;
        auto* home = new HomePage(MyApp::homeServices(), &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The button's own click() runs the same path as a user's press, and the question is
        // recorded by the time it returns.
        home->findChild<QToolButton*>("closeButton")->click();
        QCOMPARE(seen->messages(), QStringList{QStringLiteral("确定退出NETVANE吗")});
        QCOMPARE(seen->shown.last().options.cancelText, std::optional<QString>(QStringLiteral("取消")));
        // Calling the stored callback stands for the user's confirmation, and only then does the
        // window close.
        seen->shown.last().options.onConfirm();
        QVERIFY(!window.isVisible());
        QCOMPARE(seen->shown.size(), 1); // one question, nothing about the connection
    }

    void logoutFromTheUserMenu()
    {
        server->script("/client/index/customer", ScriptedAnswer{200, "application/json", envelope("13800138000")});
        // The page needs a session to load the account, so the token is stored before the page is
        // built.
        ServiceRegistry::instance().find<KeyValueStore>().setString("token", "T");
        ServiceRegistry::instance().putInstance<LoginPresenter>(
            std::make_unique<WidgetLoginPresenter>(nullptr, GlobalBinding::loginControllers()));
        QWidget window;
        auto* home = new HomePage(MyApp::homeServices(), &window);
        window.show();
        // The account must have arrived before the menu is opened, since the log-out entry is
        // looked up right after that.
        QTRY_VERIFY(UserService::to().myAccount().has_value());
        home->openUserMenu();
        auto* logout = home->findChild<NavEntry*>("menuLogout");
        QVERIFY(logout);
        QTest::mouseClick(logout, Qt::LeftButton);
        // Logging out takes several steps that end at different times: the server is told, the
        // token is emptied, the account is dropped and the menu closes. The checks therefore wait
        // instead of reading at once.
        QTRY_COMPARE(server->count("/web/auth/logout"), 1);
        QTRY_COMPARE(UserService::to().token(), QString());
        QVERIFY(!UserService::to().myAccount());
        QTRY_VERIFY(home->findChild<NavEntry*>("menuLogout") == nullptr); // the menu closed
    }

    void remainingCardShowsDashesAndNeverStaysBusy()
    {
        server->script("/client/index/available", ScriptedAnswer{200, "application/json", envelope("12.34")});
        // Made in the order the page first needs them.
        ProxyListConfigController& page = ProxyListConfigController::to();
        AccelerateService& service = AccelerateService::to();
        DynamicResidentController& dynamicLines = DynamicResidentController::to();
        StaticResidentController& staticLines = StaticResidentController::to();
        ProxyListConfigView view(page, dynamicLines, staticLines, service);
        // The 0 at the end of the object names picks the first card's label and button; before any
        // answer the label shows dashes.
        auto* value = view.findChild<QLabel*>("remainingValue0");
        QCOMPARE(value->text(), QString("--"));
        auto* refresh = view.findChild<AppButton*>("remainingRefresh0");
        // The button is busy as soon as press() returns. The second press falls into that time and
        // must send nothing, which the count of 1 confirms once the first has ended.
        refresh->press();
        QVERIFY(refresh->isBusy());
        refresh->press(); // ignored while busy
        QTRY_VERIFY(!refresh->isBusy());
        QCOMPARE(server->count("/client/index/available"), 1);
        QCOMPARE(value->text(), QString("12.34"));

        // A payload that is not text shows "--" and ends the refresh all the same.
        server->script("/client/index/available", ScriptedAnswer{200, "application/json", envelope(7)});
        // The answer now carries the number 7 where text is expected. The earlier 12.34 must not
        // stay on show, and the button must become free again, or it would ignore every later
        // press.
        refresh->press();
        QTRY_VERIFY(!refresh->isBusy());
        QCOMPARE(value->text(), QString("--"));

        // Resetting the shared controller while the view is alive must leave the label at its
        // dashes.
        ProxyListConfigController::to().resetViews();
        QCOMPARE(value->text(), QString("--"));
    }
};

QTEST_MAIN(TestHome)
#include "tst_home.moc"
