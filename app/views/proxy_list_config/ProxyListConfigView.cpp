/*
 * Builds the page as a tab strip over a stack of bodies, tied together by one number, the kind: 0
 * is the dynamic product, 1 the static one, and the same number serves as tab index, stack index
 * and the line type compared with the connection service. The cards' lambdas read the controller
 * or the service and run again on its change signals, while button presses start tasks. The badge
 * and the address tooltips are children of the page outside its layouts, so they are positioned by
 * hand. The static body may not exist yet, so code must not assume two pages in the stack.
 */
#include "ProxyListConfigView.h"

#include "ProxyListConfigController.h"
#include "base/DetachedTask.h"
#include "base/FirstFrame.h"
#include "constants/ApiUri.h"
#include "dynamic_resident/DynamicResidentCard.h"
#include "i18n/Translations.h"
#include "service/AccelerateService.h"
#include "service/WebPages.h"
#include "static_resident/StaticResidentCard.h"
#include "static_resident/StaticResidentController.h"
#include "widget/AccProgress.h"
#include "widget/AppButton.h"
#include "widget/Panel.h"
#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

namespace
{

const QString darkText = QStringLiteral("#303F40");

// The fixed size sets the page's least width: three of these stand side by side, so the cards
// alone take 3 x 338 = 1014 pixels, before the page's margins of 20 on either side.
QWidget* card(QWidget* parent)
{
    auto* box = new Panel(Qt::white, 8, parent);
    box->setFixedSize(338, 124);
    return box;
}

QLabel* picture(const QString& name, int side, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(side, side);
    // Asked for at a fixed ratio of 2.0, not the screen's own; the scaled contents below then fit
    // whatever size arrives into the label's square.
    label->setPixmap(Pictures::pixmap(name, QSize(side, side), 2.0));
    label->setScaledContents(true);
    return label;
}

// The remaining amount's value: "--" when absent, cut with an ellipsis beyond 150 pixels.
void showAmount(QLabel* label, const std::optional<QString>& amount)
{
    Theme::setElidedText(label, amount.value_or(QStringLiteral("--")), 150);
}

} // namespace

// Static and free of widgets: the result depends on the arguments alone. With kind 0 and line type
// 0, a present IP gives the fixed text; with kind 1 and line type 1, it gives the IP itself. With
// kind 0 and line type 1 both parts come back empty.
ProxyListConfigView::ProxyShown ProxyListConfigView::proxyShown(int kind, const std::optional<QString>& proxyIp,
                                                                const std::optional<QString>& proxyAddress, int lineType)
{
    ProxyShown shown{proxyIp, proxyAddress.value_or(QString())};
    // A fixed text, whatever the language (the table's key of the same text is not used here).
    if (kind == 0 && proxyIp)
        shown.value = QStringLiteral("代理IP使用中...");
    // This check comes last so that it also wipes the fixed text set above: the service has one
    // proxy at a time, and the tab of the other kind must not show it.
    if (kind != lineType)
        shown = {std::nullopt, QString()};
    return shown;
}

ProxyListConfigView::ProxyListConfigView(ProxyListConfigController& proxyListConfig,
                                         DynamicResidentController& dynamicResident,
                                         StaticResidentController& staticResident,
                                         AccelerateService& accelerate,
                                         QWidget* parent)
    : QWidget(parent), proxyListConfig(proxyListConfig), dynamicResident(dynamicResident),
      staticResident(staticResident), accelerate(accelerate)
{
    setObjectName(QStringLiteral("proxyListConfigView"));
    // An alias for the lambdas below: they capture the controller object by reference, so it has
    // to live as long as the connections made with it.
    ProxyListConfigController& controller = proxyListConfig;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(0);

    tabs = new QTabBar(this);
    tabs->setObjectName(QStringLiteral("productTabs"));
    tabs->setFixedHeight(32);
    tabs->setDrawBase(false);
    tabs->setExpanding(false);
    tabs->addTab(QString());
    tabs->addTab(QString());
    // Tabs 132 wide, or as wide as a longer label needs (English): the badge keeps to the end of its tab.
    tabs->setStyleSheet(Theme::tabBarStyleSheet(tabWidth));
    // The tabs were added without text and get it here. A longer label can move a tab's end, so
    // the badge is placed again after the texts are set.
    followLanguage(tabs, [this] {
        tabs->setTabText(0, translate("dynamic_residential"));
        tabs->setTabText(1, translate("static_residential"));
        placeBadge();
    });
    column->addWidget(tabs);
    column->addWidget(Theme::dividerLine(this));
    column->addSpacing(16);

    // The static tab's body, not shown at first, is built once the first frame is on screen (or when its
    // tab is chosen before that).
    bodies = new QStackedWidget(this);
    bodies->addWidget(tabBody(0));
    // Both this callback and the choice of the tab can ask for the body; whichever comes second
    // finds it built and does nothing.
    FirstFrame::whenPassed(this, [this] { buildStaticBody(); });
    column->addWidget(bodies, 1);
    // Connected after the tabs were added: a tab bar selects its first tab on insertion and
    // signals it, and that must not reach the controller as a user's choice.
    connect(tabs, &QTabBar::currentChanged, this, [this, &controller](int index) {
        if (index == 1)
            buildStaticBody();
        // The body has to be in the stack by now, because a stacked widget ignores an index that
        // has no page and would go on showing the dynamic one.
        bodies->setCurrentIndex(index);
        controller.selectTab(index);
    });

    badge = new QLabel(this);
    badge->setObjectName(QStringLiteral("connectedBadge"));
    badge->setFixedSize(52, 22);
    badge->setScaledContents(true);
    badge->setPixmap(Pictures::pixmap(QStringLiteral("images/proxying.webp"), QSize(52, 22), 2.0));
    AccelerateService& service = accelerate;
    // Visibility follows the connection and the position follows the line type. Either signal runs
    // both steps, so the order in which the two signals arrive doesn't matter.
    const auto follow = [this, &service] {
        badge->setVisible(service.isConnected());
        placeBadge();
    };
    connect(&service, &AccelerateService::connectStateChanged, this, follow);
    connect(&service, &AccelerateService::lineTypeChanged, this, follow);
    follow();
    // The context object is the controller, not the page, and the lambda touches no widget: the
    // connection ends with the controller or the service, whichever goes first. Only changes are
    // passed on; the present state is not sent here.
    connect(&service, &AccelerateService::connectStateChanged, &controller, [&controller, &service] {
        controller.followConnectState(service.connectState());
    });
}

void ProxyListConfigView::buildStaticBody()
{
    // The count is the "already built" mark: 1 with the dynamic body alone, 2 once the static one
    // is added. It holds because the constructor adds body 0 first, which also gives the static
    // body index 1.
    if (bodies->count() < 2)
        bodies->addWidget(tabBody(1));
}

// The kind chooses the product card at the bottom and is handed to the three small cards, which
// put it into their object names, so the widgets of the two tabs can be told apart by name.
QWidget* ProxyListConfigView::tabBody(int kind)
{
    // Made in the stack it goes into, as its cards are made in it.
    auto* body = new QWidget(bodies);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* row = new QHBoxLayout;
    row->addWidget(remainingCard(kind, body));
    // The two stretches share the free width equally, which keeps the outer cards at the edges and
    // the IP card in the middle.
    row->addStretch();
    row->addWidget(ipCard(kind, body));
    row->addStretch();
    row->addWidget(connectCard(kind, body));
    column->addLayout(row);
    // The product's own card fills the rest of the page.
    auto* product = new Panel(Qt::white, 8, body);
    product->setObjectName(QStringLiteral("productCard"));
    auto* content = new QVBoxLayout(product);
    content->setContentsMargins(0, 0, 0, 0);
    if (kind == 0)
        content->addWidget(new DynamicResidentCard(dynamicResident, accelerate, product));
    else
        content->addWidget(new StaticResidentCard(staticResident, accelerate, product));
    column->addWidget(product, 1);
    return body;
}

QWidget* ProxyListConfigView::remainingCard(int kind, QWidget* parent)
{
    // A local alias lets the lambdas capture the controller itself instead of the page.
    ProxyListConfigController& controller = proxyListConfig;
    QWidget* box = card(parent);
    box->setObjectName(QStringLiteral("remainingCard%1").arg(kind));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(20, 16, 16, 16);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(picture(kind == 0 ? QStringLiteral("images/proxy_list_config_remain_traffic.webp")
                                         : QStringLiteral("images/proxy_list_config_remain_ips.webp"),
                               24, box));
    heading->addWidget(Theme::translatedLabel(kind == 0 ? "remain_traffic" : "remain_ips", 14, darkText, box));
    heading->addStretch();
    column->addLayout(heading);

    auto* valueRow = new QHBoxLayout;
    valueRow->setSpacing(6);
    auto* value = Theme::label(QString(), 24, darkText, box);
    value->setObjectName(QStringLiteral("remainingValue%1").arg(kind));
    QFont big = value->font();
    big.setPixelSize(24);
    value->setFont(big);
    valueRow->addWidget(value, 0, Qt::AlignBottom);
    valueRow->addWidget(Theme::label(kind == 0 ? QStringLiteral("GB") : QStringLiteral("IPs"), 14, darkText, box), 0,
                        Qt::AlignBottom);
    // The icon spins for as long as the request takes; presses meanwhile are ignored.
    auto* refresh = new AppButton(
        {QString(),
         14,
         16,
         16,
         0,
         QColor(Theme::accent),
         QColor(Theme::accent),
         Qt::transparent,
         Qt::transparent,
         std::nullopt,
         QStringLiteral("images/app_button_refresh.svg"),
         16},
        [kind, &controller]() -> QCoro::Task<> { co_await controller.getRemainingTraffic(kind); },
        box);
    refresh->setObjectName(QStringLiteral("remainingRefresh%1").arg(kind));
    valueRow->addWidget(refresh, 0, Qt::AlignBottom);
    valueRow->addStretch();
    column->addLayout(valueRow);

    auto* buy = new AppButton({translate("buy"), 14, 100, 32, 4, Qt::white, Qt::white, QColor(0xFFFF8A1F),
                               QColor(0xFFFFA552), std::nullopt, {}},
                              [kind]() -> QCoro::Task<> {
                                  // The page's query counts the products from 1 while the kinds
                                  // count from 0: kind 0 asks for packageType=1, kind 1 for
                                  // packageType=2.
                                  QString page = ApiUri::buy() + QStringLiteral("?packageType=") +
                                                 QString::number(kind + 1);
                                  co_await launchOfficial(std::move(page));
                              },
                              box);
    buy->setObjectName(QStringLiteral("buy%1").arg(kind));
    // The label given at construction is fixed text, so a change of language has to set it again.
    followLanguage(buy, [buy] { buy->setLabel(translate("buy")); });
    column->addWidget(buy, 0, Qt::AlignRight);

    const auto show = [value, kind, &controller] { showAmount(value, controller.remainingAmounts().value(kind)); };
    // The label is the context object, so the connection goes with it and the lambda never uses a
    // deleted label.
    connect(&controller, &ProxyListConfigController::remainingAmountsChanged, value, show);
    // Amounts may have arrived before this card was built, above all on the late static tab, and
    // no signal would come for them again.
    show();
    return box;
}

// The two tabs' cards watch the same service. Both show the local IP, but the proxy side goes
// through proxyShown, so it is filled in on the tab whose kind is the current line type and stays
// at "--" on the other.
QWidget* ProxyListConfigView::ipCard(int kind, QWidget* parent)
{
    AccelerateService& service = accelerate;
    QWidget* box = card(parent);
    box->setObjectName(QStringLiteral("ipCard%1").arg(kind));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(20, 24, 16, 24);
    column->setSpacing(18);

    auto* localRow = new QHBoxLayout;
    localRow->setSpacing(8);
    localRow->addWidget(picture(QStringLiteral("images/proxy_list_config_local_ip.webp"), 24, box));
    localRow->addWidget(Theme::translatedLabel("local_ip", 14, darkText, box));
    auto* local = Theme::label(QString(), 14, darkText, box);
    local->setObjectName(QStringLiteral("localIp%1").arg(kind));
    localRow->addWidget(local);
    localRow->addStretch();
    column->addLayout(localRow);

    auto* proxyRow = new QHBoxLayout;
    proxyRow->setSpacing(8);
    proxyRow->addWidget(picture(QStringLiteral("images/proxy_list_config_proxy_ip.webp"), 24, box));
    proxyRow->addWidget(Theme::translatedLabel("proxy_ip", 14, darkText, box));
    auto* proxy = Theme::label(QString(), 14, darkText, box);
    proxy->setObjectName(QStringLiteral("proxyIp%1").arg(kind));
    proxyRow->addWidget(proxy);
    auto* address = Theme::label(QString(), 14, QColor(Theme::accent).name(), box);
    address->setObjectName(QStringLiteral("proxyAddress%1").arg(kind));
    address->setFixedWidth(90);
    // Makes Qt send hover-move events to the label, which the event filter needs when the address
    // arrives while the pointer is already over it.
    address->setAttribute(Qt::WA_Hover);
    proxyRow->addWidget(address);
    proxyRow->addStretch();
    column->addLayout(proxyRow);

    // The full address in a tooltip over the page while the pointer is on the box: a painted box, as the
    // cards are, around a plain label.
    auto* tooltip = new Panel(QColor(0xFFF0F2F2), 4, this);
    tooltip->setObjectName(QStringLiteral("addressTooltip%1").arg(kind));
    auto* tooltipRow = new QHBoxLayout(tooltip);
    tooltipRow->setContentsMargins(6, 0, 6, 0);
    auto* tooltipText = Theme::label(QString(), 12, darkText, tooltip);
    tooltipText->setObjectName(QStringLiteral("addressTooltipText%1").arg(kind));
    tooltipRow->addWidget(tooltipText);
    tooltip->setFixedHeight(22);
    tooltip->hide();
    address->installEventFilter(this);
    // The link from label to tooltip that eventFilter follows. A label without this property is
    // passed over there.
    address->setProperty("tooltipBox", QVariant::fromValue<QObject*>(tooltip));

    const auto show = [&service, local, proxy, address, kind] {
        local->setText(service.localIp().value_or(QStringLiteral("--")));
        const ProxyShown shown = proxyShown(kind, service.proxyIp(), service.proxyAddress(), service.lineType());
        proxy->setText(shown.value.value_or(QStringLiteral("--")));
        // The whole address is kept beside the shortened text, because the tooltip can't get it
        // back from a label cut to 90 pixels, the label's fixed width.
        address->setProperty("fullAddress", shown.address);
        address->setText(address->fontMetrics().elidedText(shown.address, Qt::ElideRight, 90));
    };
    // The braces need one common type, so a signal with different parameters can't join this list
    // and would need a connection of its own.
    for (const auto signal : {&AccelerateService::localIpChanged, &AccelerateService::proxyIpChanged,
                              &AccelerateService::proxyAddressChanged, &AccelerateService::lineTypeChanged})
        connect(&service, signal, box, show);
    followLanguage(box, show);
    return box;
}

QWidget* ProxyListConfigView::connectCard(int kind, QWidget* parent)
{
    QWidget* box = card(parent);
    box->setObjectName(QStringLiteral("connectCard%1").arg(kind));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(16, 10, 16, 10);
    column->setSpacing(6);
    // The ring gets its kind and the service and follows the connection itself; this card only
    // hands it the way to disconnect. The task is launched detached, since a plain callback has
    // nothing to await it.
    auto* ring = new AccProgress(
        accelerate,
        kind,
        [&service = accelerate] { launch(service.disconnect(), QStringLiteral("disconnecting")); },
        box);
    ring->setObjectName(QStringLiteral("accProgress%1").arg(kind));
    column->addWidget(ring, 0, Qt::AlignHCenter);
    // A red "*" and the grey text, as two plain labels.
    auto* tip = new QHBoxLayout;
    tip->setSpacing(4);
    tip->addStretch();
    tip->addWidget(Theme::label(QStringLiteral("*"), 12, QStringLiteral("#EF431D"), box));
    tip->addWidget(Theme::translatedLabel("connect_tip", 12, QStringLiteral("#8C9899"), box));
    tip->addStretch();
    column->addLayout(tip);
    return box;
}

// Serves the address labels of both tabs, telling them apart by the tooltip stored on the label.
// The event always goes on to the base class, so the label still handles it.
bool ProxyListConfigView::eventFilter(QObject* watched, QEvent* event)
{
    auto* address = qobject_cast<QLabel*>(watched);
    auto* tooltip = address ? qobject_cast<QWidget*>(address->property("tooltipBox").value<QObject*>()) : nullptr;
    if (!tooltip)
        return QWidget::eventFilter(watched, event);
    const QString full = address->property("fullAddress").toString();
    // Enter alone isn't enough: if the address was empty when the pointer came in, the next hover
    // move shows the box once there is text. While a box is shown, further moves do nothing.
    if ((event->type() == QEvent::Enter || event->type() == QEvent::HoverMove) && !full.isEmpty() &&
        tooltipEntry == nullptr) {
        tooltip->findChild<QLabel*>()->setText(full);
        // The new text changes the width, so the box is sized before it is moved; its height stays
        // at the fixed 22.
        tooltip->adjustSize();
        const QPoint at = address->mapTo(this, QPoint(0, 0));
        // With a height of 22, starting 30 above the label leaves a gap of 8 pixels. Being clear
        // of the label, the box doesn't take the pointer from it and cause a Leave.
        tooltip->move(at.x() - 10, at.y() - 30);
        tooltip->show();
        tooltip->raise();
        tooltipEntry = tooltip;
    } else if (event->type() == QEvent::Leave && tooltipEntry == tooltip) {
        tooltip->hide();
        tooltipEntry = nullptr;
    }
    return QWidget::eventFilter(watched, event);
}

// Over the connected kind's tab, 32 pixels before its end: at 100 + 132 x kind while the tabs are 132 wide.
void ProxyListConfigView::placeBadge()
{
    // The language callback that calls this is registered before the constructor has made the
    // badge.
    if (!badge)
        return;
    const int lineType = accelerate.lineType();
    const QRect tab = tabs->tabRect(lineType);
    // QRect::right() is the last pixel inside, hence the + 1. For tab 1 at 132 wide: right 263,
    // end 264, less 32 gives 232, equal to 100 + 132 x 1. A line type without a tab has no valid
    // rectangle and takes the computed place: type 2 gives 364.
    const int left = tab.isValid() ? tab.right() + 1 - (tabWidth - badgeInset) : badgeInset + tabWidth * lineType;
    // The tab's rectangle is in the strip's coordinates, so the strip's own position is added; the
    // badge rises 8 pixels above the strip.
    badge->move(tabs->x() + left, tabs->y() - 8);
    badge->raise();
}

void ProxyListConfigView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeBadge();
}
