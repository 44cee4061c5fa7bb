/*
 * Builds the window's content: a top bar, a left pane and a stack of two pages, with a warning
 * laid over them. Signals of the services lead to small refresh functions that read the current
 * state anew and are also called once by hand for the first showing. A page entry's click only
 * sets the controller's tab index; the stack follows through tabIndexChanged. Clicks on the
 * account entry and the site link, and drags of the bar, arrive through eventFilter. The second
 * page and the update check wait for the first frame.
 */
#include "HomePage.h"

#include "Carousel.h"
#include "HomeController.h"
#include "NavEntry.h"
#include "base/DetachedTask.h"
#include "base/FirstFrame.h"
#include "constants/ApiUri.h"
#include "http/ApiClient.h"
#include "i18n/Translations.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "service/AccelerateService.h"
#include "service/CheckVersionUtil.h"
#include "service/UserService.h"
#include "service/WebPages.h"
#include "views/login/LoginDialog.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/process_proxy/ProcessProxyView.h"
#include "views/proxy_list_config/ProxyListConfigView.h"
#include "widget/Panel.h"
#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <array>

namespace
{
const QColor accentColour(Theme::accent);
const QColor grey(0xFF6B7A7B);

// The service hears of the logout (whatever its answer), then the session ends here.
QCoro::Task<> logOut(ApiClient& api, UserService& user)
{
    co_await api.post(QStringLiteral("/web/auth/logout"));
    user.reset();
}

// Minimise and close: the glyph alone, grey, in the accent colour under the pointer.
class WindowButton : public QToolButton
{
public:
    WindowButton(const QString& glyph, const QString& name, QWidget* parent) : QToolButton(parent)
    {
        setObjectName(name);
        setText(glyph);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the button when the pointer enters or leaves; paintEvent picks its
        // colour from underMouse() and would otherwise keep a stale one.
        setAttribute(Qt::WA_Hover);
        setFixedSize(36, 36);
        QFont glyphFont = font();
        glyphFont.setPixelSize(16);
        setFont(glyphFont);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The base class is not called, so no button frame or background is drawn under the glyph.
        QPainter painter(this);
        painter.setPen(underMouse() ? accentColour : grey);
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};
} // namespace

// The copy of the given Services still holds references, so the services themselves must outlive
// the page.
HomePage::HomePage(const Services& given, QWidget* parent) : QWidget(parent), services(given)
{

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(topBar());
    column->addWidget(Theme::dividerLine(this));
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addWidget(leftPane());
    auto* area = new Panel(QColor(0xFFF4F6F7), 0, this);
    auto* areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    pages = new QStackedWidget(area);
    pages->setObjectName(QStringLiteral("contentArea"));
    areaLayout->addWidget(pages);
    // Added first so that it has index 0, the controller's number for it; the per-application page
    // then gets index 1, whenever it is built.
    pages->addWidget(new ProxyListConfigView(
        services.proxyListConfig, services.dynamicResident, services.staticResident, services.accelerate, pages));
    // The per-application page is not shown at first: built once the first frame is on screen (its
    // controller already exists), or at once if it is chosen before that.
    FirstFrame::whenPassed(this, [this] { buildProcessProxyPage(); });
    row->addWidget(area, 1);
    column->addLayout(row, 1);

    // Brings the stack and the entries in line with the controller. Page 1 must be built before
    // setCurrentIndex, because a QStackedWidget ignores an index it has no page for. The loop also
    // runs over the two web page entries, at 2 and 3, which stay unselected while the index is 0
    // or 1.
    const auto showTab = [this] {
        if (services.home.tabIndex() == 1)
            buildProcessProxyPage();
        pages->setCurrentIndex(services.home.tabIndex());
        for (int i = 0; i < tabEntries.size(); ++i)
            tabEntries[i]->setSelected(i == services.home.tabIndex());
    };
    connect(&services.home, &HomeController::tabIndexChanged, this, showTab);
    showTab();
    // After the first frame: the start-up update check.
    QTimer::singleShot(0, this, [&controller = services.home] {
        // The inner lambda is a coroutine and takes the controller as a parameter instead of
        // capturing it. Its closure is a temporary that is gone once this statement ends, while
        // the coroutine may still be waiting for the frame; parameters live on in the coroutine's
        // own frame, captures would not.
        launch(
            [](HomeController& ready) -> QCoro::Task<> {
                co_await FirstFrame::passed();
                ready.onReady();
            }(controller),
            QStringLiteral("waiting for the first frame"));
    });

    // The restricted-region warning over the top bar.
    warning = new Panel(QColor(0xFFFFE2E2), 4, this);
    warning->setObjectName(QStringLiteral("riskWarning"));
    auto* warningRow = new QHBoxLayout(warning);
    warningRow->setContentsMargins(10, 4, 10, 4);
    warningRow->setSpacing(6);
    auto* warnPicture = new QLabel(warning);
    warnPicture->setPixmap(Pictures::pixmap(QStringLiteral("images/toast_warn.webp"), QSize(16, 16), 2.0));
    warnPicture->setFixedSize(16, 16);
    warnPicture->setScaledContents(true);
    auto* warnText = new QLabel(QStringLiteral("请在非大陆环境下使用"), warning);
    Theme::setText(warnText, 14, QColor(0xFFEF431D));
    warningRow->addWidget(warnPicture);
    warningRow->addWidget(warnText);
    // The warning is in no layout, so it is sized by hand, once its picture and text are in, and
    // put at a fixed place in the page.
    warning->adjustSize();
    warning->move(538, 24);
    AccelerateService& service = services.accelerate;
    // Raised at each change, since the panel overlaps the top bar and has to lie above its sibling
    // widgets to be seen.
    const auto showWarning = [this, &service] {
        warning->setVisible(service.isRiskRegion());
        warning->raise();
    };
    connect(&service, &AccelerateService::isRiskRegionChanged, this, showWarning);
    showWarning();

    // The version arrives on its own; "unknown" until then.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Calling an empty std::function throws, so a page given no version source is treated
            // like one whose version is not known yet.
            const std::optional<QString> known = services.version ? services.version() : std::nullopt;
            if (!known)
                return;
            // Both are set together: appVersion() returns the bare text, the label shows it with
            // the prefix, so "1.2.3" is shown as "v1.2.3".
            version = *known;
            versionLabel->setText(QStringLiteral("v") + version);
        },
        Qt::QueuedConnection);
}

// An open user menu goes first: its going tells the account entry, which must still be there.
HomePage::~HomePage()
{
    // Left to QWidget's destructor, the menu would go after this class's own members, and its
    // destroyed handler would then set userFlyoutOpen and call showAccount() on a page that is
    // already half gone.
    qDeleteAll(findChildren<QFrame*>(QStringLiteral("userMenu"), Qt::FindDirectChildrenOnly));
}

QWidget* HomePage::topBar()
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("topBar"));
    bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 0, 12, 0);
    row->setSpacing(8);
    auto* logo = new QLabel(bar);
    logo->setFixedSize(72, 36);
    logo->setScaledContents(true);
    logo->setPixmap(Pictures::pixmap(QStringLiteral("images/home_logo.webp"), QSize(72, 36), 2.0));
    row->addWidget(logo);

    // Takes the width that the other items of the bar leave over. It has no behaviour of its own:
    // eventFilter turns its mouse events into moving and maximising the window.
    dragArea = new QWidget(bar);
    dragArea->setObjectName(QStringLiteral("dragArea"));
    dragArea->installEventFilter(this);
    row->addWidget(dragArea, 1);

    accountBox = new QWidget(bar);
    accountBox->setObjectName(QStringLiteral("accountEntry"));
    accountBox->setCursor(Qt::PointingHandCursor);
    // Without this attribute a plain widget gets no HoverEnter and HoverLeave, on which
    // eventFilter recolours the entry.
    accountBox->setAttribute(Qt::WA_Hover);
    accountBox->installEventFilter(this);
    auto* accountRow = new QHBoxLayout(accountBox);
    accountRow->setContentsMargins(8, 0, 8, 0);
    accountRow->setSpacing(4);
    accountEntry = new QLabel(accountBox);
    accountEntry->setObjectName(QStringLiteral("accountText"));
    // The account name as the service gives it, never as markup.
    accountEntry->setTextFormat(Qt::PlainText);
    accountArrow = new QLabel(accountBox);
    accountArrow->setFixedSize(12, 12);
    accountArrow->setScaledContents(true);
    accountRow->addWidget(accountEntry);
    accountRow->addWidget(accountArrow);
    row->addWidget(accountBox);
    // Both signals report later changes only, hence the direct call after them. It has to come
    // after accountBox, accountEntry and accountArrow are made, as showAccount() uses all three.
    connect(&services.user, &UserService::myAccountChanged, this, &HomePage::showAccount);
    connect(&Translations::instance(), &Translations::localeChanged, this, &HomePage::showAccount);
    showAccount();

    auto* minimise = new WindowButton(QStringLiteral("—"), QStringLiteral("minimiseButton"), bar);
    connect(minimise, &QToolButton::clicked, this, [this] {
        QWidget* top = window();
        if (top->isMinimized())
            top->showNormal();
        else
            top->showMinimized();
    });
    row->addWidget(minimise);
    auto* close = new WindowButton(QStringLiteral("✕"), QStringLiteral("closeButton"), bar);
    connect(close, &QToolButton::clicked, this, &HomePage::closeWindow);
    row->addWidget(close);
    return bar;
}

QWidget* HomePage::leftPane()
{
    auto* pane = new QWidget(this);
    pane->setObjectName(QStringLiteral("leftPane"));
    pane->setFixedWidth(200);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 16, 0, 20);
    column->setSpacing(4);
    // Makes the click handler for one page. The handler holds the index by value and refers to the
    // controller itself, not to a local of leftPane(), so it stays valid after this function
    // returns.
    const auto showPage = [&controller = services.home](int index) {
        return [&controller, index] {
            controller.setTabIndex(index);
            // Quiet: only a forced update shows its dialog.
            launch(CheckVersionUtil::checkUpdate(false), QStringLiteral("checking for a forced update"));
        };
    };
    // Takes the function rather than its result, so the address is asked for at each click and not
    // when the pane is built.
    const auto openPage = [](QString (*page)()) {
        return [page] { launch(launchOfficial(page()), QStringLiteral("opening a web page")); };
    };
    // The order matters: the first two positions equal the tab indices 0 and 1 that the
    // constructor compares with, and the names and labels below are matched to the entries by
    // position.
    tabEntries = {
        new NavEntry(QStringLiteral("home_tab_proxy_list_config"), translate("proxy_list_config"), 22, showPage(0), pane),
        new NavEntry(QStringLiteral("home_tab_process_proxy"), translate("process_proxy"), 22, showPage(1), pane),
        new NavEntry(QStringLiteral("home_tab_price"), translate("price"), 22, openPage(&ApiUri::buy), pane),
        new NavEntry(QStringLiteral("home_tab_api"), translate("api"), 22, openPage(&ApiUri::extract), pane),
    };
    const QStringList names{"tabProxyList", "tabProcessProxy", "tabPrice", "tabApi"};
    const std::array<const char*, 4> labels{"proxy_list_config", "process_proxy", "price", "api"};
    for (int i = 0; i < tabEntries.size(); ++i) {
        tabEntries[i]->setObjectName(names[i]);
        NavEntry* tab = tabEntries[i];
        // The key is copied into the callback, and it points to a string literal, so it stays
        // valid after the labels array is gone.
        followLanguage(tab, [tab, key = labels[static_cast<size_t>(i)]] { tab->setLabel(translate(key)); });
        column->addWidget(tabEntries[i]);
    }
    column->addStretch();

    auto* carousel = new Carousel(services.home, services.api, pane);
    carousel->setObjectName(QStringLiteral("carousel"));
    column->addWidget(carousel, 0, Qt::AlignHCenter);
    column->addSpacing(12);

    // Plain text as wide as itself (a click on it opens the site); rich text would cost the first frame
    // a text document.
    siteLink = new QLabel(QUrl(ApiUri::baseUrl()).host(), pane);
    siteLink->setObjectName(QStringLiteral("siteLink"));
    siteLink->setCursor(Qt::PointingHandCursor);
    Theme::setText(siteLink, 0, QColor(Theme::accent));
    siteLink->installEventFilter(this);
    column->addWidget(siteLink, 0, Qt::AlignHCenter);
    // The version is still its default text here: the constructor's queued read runs only after
    // control is back in the event loop.
    versionLabel = new QLabel(QStringLiteral("v") + version, pane);
    versionLabel->setObjectName(QStringLiteral("versionLabel"));
    versionLabel->setAlignment(Qt::AlignCenter);
    Theme::setText(versionLabel, 12, QColor(Theme::accent));
    column->addWidget(versionLabel);
    return pane;
}

void HomePage::buildProcessProxyPage()
{
    // Both the first-frame callback and showTab come here, in either order. The first call raises
    // the count from 1 to 2, and later ones find 2 and do nothing, so an early choice of the tab
    // does not lead to a second page.
    if (pages->count() < 2)
        pages->addWidget(new ProcessProxyView(services.processProxy, pages));
}

// The account entry follows the session: "登录" when logged out, else the account name and the arrow.
void HomePage::showAccount()
{
    const std::optional<QString> account = services.user.myAccount();
    // Hover counts only while logged out. With an account, the accent colour and the upward arrow
    // mark the open menu instead, so moving the pointer over the name changes nothing.
    const bool hover = accountBox->underMouse();
    if (!account) {
        accountEntry->setText(translate("login"));
        Theme::setText(accountEntry, 14, hover ? accentColour : grey);
        accountArrow->hide();
        return;
    }
    accountEntry->setText(*account);
    Theme::setText(accountEntry, 14, userFlyoutOpen ? accentColour : grey);
    accountArrow->setPixmap(Pictures::pixmap(userFlyoutOpen ? QStringLiteral("images/home_flyout_arrow_up.webp")
                                                            : QStringLiteral("images/home_flyout_arrow_down.webp"),
                                             QSize(12, 12), 2.0));
    accountArrow->show();
}

void HomePage::openUserMenu()
{
    auto* menu = new QFrame(this, Qt::Popup | Qt::FramelessWindowHint);
    menu->setObjectName(QStringLiteral("userMenu"));
    // Closing the popup, by an entry or by a click outside it, also deletes it. The destroyed
    // handler below relies on this to put the account entry back to its closed look.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(QStringLiteral("#userMenu { background: white; border: 1px solid #E6E9EA; }"));
    auto* column = new QVBoxLayout(menu);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(0);
    // Makes one menu line whose label starts empty and is filled in by the language callback.
    const auto entry = [menu](const QString& picture, const char* label, std::function<QCoro::Task<>()> action) {
        auto* shown = new NavEntry(
            picture,
            QString(),
            18,
            [menu, action] {
                // With delete-on-close, close() only schedules the deletion, so this closure and
                // the action in it are still alive for the next line.
                menu->close();
                launch(action(), QStringLiteral("user menu"));
            },
            menu);
        followLanguage(shown, [shown, label] { shown->setLabel(translate(label)); });
        return shown;
    };
    // The actions may still be running when the menu is gone. The first three lambdas are
    // coroutines without captures; the logout one is no coroutine but calls logOut, whose own
    // frame keeps the references to the client and the session.
    const QList<NavEntry*> entries{
        entry(QStringLiteral("home_flyout_update"),
              "version_update",
              []() -> QCoro::Task<> { co_await CheckVersionUtil::checkUpdate(true, false); }),
        entry(QStringLiteral("home_flyout_website"),
              "official_website",
              []() -> QCoro::Task<> { co_await launchOfficial(ApiUri::baseUrl()); }),
        entry(QStringLiteral("home_flyout_certification"),
              "certification",
              []() -> QCoro::Task<> { co_await launchOfficial(ApiUri::certificate()); }),
        entry(QStringLiteral("home_flyout_logout"),
              "logout",
              [&client = services.api, &session = services.user] { return logOut(client, session); }),
    };
    const QStringList names{"menuUpdate", "menuWebsite", "menuCertification", "menuLogout"};
    for (int i = 0; i < entries.size(); ++i) {
        entries[i]->setObjectName(names[i]);
        column->addWidget(entries[i]);
    }
    // Set before showAccount(), which reads the flag to choose the arrow and the colour.
    userFlyoutOpen = true;
    showAccount();
    connect(menu, &QObject::destroyed, this, [this] {
        userFlyoutOpen = false;
        showAccount();
    });
    // 150 wide, or as wide as its longest label needs (English), under the account entry's right end; again
    // after a change of language while it is open.
    const auto place = [this, menu, entries] {
        // A longest entry of 120 gives 122 with the border, so the width stays 150; one of 170
        // gives 172.
        int width = 150;
        for (const NavEntry* shown : entries)
            width = qMax(width, shown->fullWidth() + 2); // and the menu's border, a pixel each side
        menu->setFixedWidth(width);
        menu->adjustSize();
        // Needs the final width, so it comes after the sizing. With an account entry 90 wide and a
        // menu 150 wide, x is 90 - 150 = -60 from the entry's left edge, which lines up the right
        // edges. The popup is a window of its own, hence the global position.
        menu->move(accountBox->mapToGlobal(QPoint(accountBox->width() - menu->width(), accountBox->height())));
    };
    followLanguage(menu, place);
    // Opens with a 100 ms fade.
    menu->setWindowOpacity(0);
    menu->show();
    // The menu owns the animation, so closing the menu in the middle of the fade ends both
    // together.
    auto* fade = new QPropertyAnimation(menu, "windowOpacity", menu);
    fade->setDuration(100);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void HomePage::closeWindow()
{
    DialogOptions options;
    options.cancelText = QStringLiteral("取消");
    // Runs only on confirm, after closeWindow() has returned. Whether somebody follows
    // quitConfirmed is asked at that moment, not when the dialog opens.
    options.onConfirm = [this] {
        DialogUtil::closeDialog();
        if (isSignalConnected(QMetaMethod::fromSignal(&HomePage::quitConfirmed)))
            emit quitConfirmed();
        else
            window()->close();
    };
    DialogUtil::showDialog(QStringLiteral("确定退出NETVANE吗"), std::move(options));
}

// Sees the events of the account entry, the site link and the drag area before they do. It acts on
// them but ends in the base class, which returns false, so the widgets still get their events.
bool HomePage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == accountBox) {
        if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave)
            showAccount();
        if (event->type() == QEvent::MouseButtonRelease) {
            // A session opens the menu; without one the login is shown, and if no presenter is
            // installed the click does nothing.
            if (services.user.myAccount())
                openUserMenu();
            else if (LoginPresenter* login = LoginPresenter::installed())
                login->showLogin(false);
        }
    } else if (watched == siteLink && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The label that got the press also gets the release, even when the pointer has left it,
        // so the position is checked: dragging off the link before letting go cancels the click.
        if (mouse->button() == Qt::LeftButton && siteLink->rect().contains(mouse->position().toPoint()))
            launch(launchOfficial(ApiUri::baseUrl()), QStringLiteral("opening the web site"));
    } else if (watched == dragArea) {
        QWidget* top = window();
        const QEvent::Type type = event->type();
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseMove) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // The press stores the distance from the window's corner to the pointer, and each move
            // subtracts it. With the window at (100, 100) and a press at (340, 120) the offset is
            // (240, 20); a move to (350, 130) puts the window at (110, 110). Global positions are
            // used because local ones shift with the window as it moves.
            if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton)
                dragOffset = mouse->globalPosition().toPoint() - top->frameGeometry().topLeft();
            else if (type == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton))
                top->move(mouse->globalPosition().toPoint() - dragOffset);
        } else if (type == QEvent::MouseButtonDblClick) {
            // A double click on the drag area switches between maximised and normal size, as on a
            // system title bar.
            if (top->isMaximized())
                top->showNormal();
            else
                top->showMaximized();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void HomePage::paintEvent(QPaintEvent*)
{
    // The window itself is transparent; the page is what the user sees of it.
    QPainter painter(this);
    // Without this fill, places that no child widget paints would show what lies behind the
    // window.
    painter.fillRect(rect(), Qt::white);
}
