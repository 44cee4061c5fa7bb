/*
 * Shows the choices for a dynamic line, the session settings, the day's traffic chart and the
 * connect button, and holds none of that state itself. A user's choice goes to the controller, the
 * controller signals the change, and the matching show method reads the state back into the
 * widgets. The constructor therefore makes the widgets first, then connects the signals, then runs
 * the show methods once for the state that is already there. The connect button differs: it
 * follows the connection service and is replaced whole when its look changes.
 */
#include "DynamicResidentCard.h"

#include "DynamicResidentController.h"
#include "base/DetachedTask.h"
#include "service/AccelerateService.h"
#include "widget/AppButton.h"
#include "widget/AppDropDownButton.h"
#include "widget/FlowChart.h"
#include "widget/FormItem.h"
#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace
{

const QString randomText = QString::fromUtf8(DynamicResidentController::randomName);
constexpr int dropDownWidth = 160;
constexpr int dropDownHeight = 32;

// One of the session-type choices: the radio picture and its text, the whole a flat button.
class RadioChoice : public QAbstractButton
{
public:
    RadioChoice(const QString& text, QWidget* parent) : QAbstractButton(parent)
    {
        setText(text);
        // Not checkable, so a click alone never changes the picture: the controller takes the
        // choice and showSession calls setSelected, which keeps the pair exclusive without a
        // button group.
        setCheckable(false);
        setCursor(Qt::PointingHandCursor);
        QFont font = this->font();
        font.setPixelSize(14);
        setFont(font);
        // Picture 18, gap 6, the text, and 2 spare pixels so that the text isn't cut. The painting
        // below relies on the same numbers: the text starts at 18 + 6 = 24.
        setFixedSize(18 + 6 + fontMetrics().horizontalAdvance(text) + 2, 32);
    }

    void setSelected(bool value)
    {
        selected = value;
        update();
    }
    bool isSelected() const { return selected; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QString name = QStringLiteral("images/radio_box%1.webp").arg(selected ? QStringLiteral("_selected") : QString());
        const QPixmap picture = Pictures::pixmap(name, QSize(18, 18), devicePixelRatioF());
        // The source rectangle covers the whole picture in its own pixels and the target is 18 x
        // 18 in widget units, so the drawn size is the same at any screen ratio.
        painter.drawPixmap(QRectF(0, (height() - 18) / 2.0, 18, 18), picture, QRectF(picture.rect()));
        painter.setPen(QColor(Theme::text));
        painter.drawText(QRect(24, 0, width() - 24, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }

private:
    bool selected = false;
};

// A minus or plus box of the sticky-time stepper. Filled with the accent colour and a white icon under
// the pointer while enabled; white with a grey icon otherwise; very light with a faint icon when disabled.
class StepBox : public QAbstractButton
{
public:
    StepBox(QString icon, bool left, QWidget* parent) : QAbstractButton(parent), icon(std::move(icon)), left(left)
    {
        setFixedSize(32, 32);
        // With the repaints on enter and leave below, this keeps the lit look in step with the
        // pointer.
        setAttribute(Qt::WA_Hover);
        // An enabled box shows the hand from the start; changes of the enabled state follow below.
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::EnabledChange)
            setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        QAbstractButton::changeEvent(event);
    }

    void paintEvent(QPaintEvent*) override
    {
        // A disabled box never lights up, even with the pointer on it.
        const bool lit = isEnabled() && underMouse();
        const QColor fill = !isEnabled() ? QColor(0xFFF7F8F8) : (lit ? QColor(Theme::accent) : QColor(Qt::white));
        const QColor glyph = !isEnabled() ? QColor(0xFFD5DADA) : (lit ? QColor(Qt::white) : QColor(0xFF8C9899));
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), fill);
        painter.setPen(QColor(0xFFDDE3E3));
        // A line one pixel wide is centred on its coordinates, so moving the edge in by half a
        // pixel makes it fill one pixel row instead of blurring over two.
        const QRectF edge = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawLine(edge.topLeft(), edge.topRight());
        painter.drawLine(edge.bottomLeft(), edge.bottomRight());
        // Only the outer side is drawn. The inner side touches the minutes field, whose own
        // outline closes the box; a line here would make a double border.
        painter.drawLine(left ? edge.topLeft() : edge.topRight(), left ? edge.bottomLeft() : edge.bottomRight());
        const QPixmap picture = Pictures::tinted(icon, QSize(14, 14), glyph, devicePixelRatioF());
        // Centred: (32 - 14) / 2 = 9.
        painter.drawPixmap(QRectF(9, 9, 14, 14), picture, QRectF(picture.rect()));
    }

    void enterEvent(QEnterEvent* event) override
    {
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override
    {
        update();
        QAbstractButton::leaveEvent(event);
    }

private:
    QString icon;
    bool left;
};

// The stepper's minutes between its two boxes: white, a grey outline (the accent colour while typing in
// it), square corners. Painted here: a style sheet would have Qt's style-sheet style take over the card.
class MinutesInput : public QLineEdit
{
public:
    explicit MinutesInput(QWidget* parent) : QLineEdit(parent)
    {
        // The field's own frame is off because paintEvent draws the outline.
        setFrame(false);
        QPalette colours = palette();
        colours.setColor(QPalette::Base, Qt::white);
        colours.setColor(QPalette::Text, QColor(Theme::text));
        setPalette(colours);
        QFont digits = font();
        digits.setPixelSize(14);
        setFont(digits);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        {
            QPainter painter(this);
            painter.fillRect(rect(), Qt::white);
        }
        QLineEdit::paintEvent(event);
        // The outline goes on after the base class has painted, so the text and background can't
        // cover it.
        QPainter painter(this);
        painter.setPen(hasFocus() ? QColor(Theme::accent) : QColor(0xFFDDE3E3));
        // An outline covers one pixel more than its rectangle in each direction: at 74 x 32 it is
        // drawn with 73 x 31 to stay inside the widget.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

AppDropDownButton* dropDown(const QString& hint, bool search, const QString& name, QWidget* parent)
{
    // Starts with no entries and the random text; the show methods fill in the entries and the
    // current choice through setEntries.
    auto* button = new AppDropDownButton(randomText, {}, {false, search, hint, 0}, parent);
    button->setObjectName(name);
    button->setFixedSize(dropDownWidth, dropDownHeight);
    return button;
}

} // namespace

// The red look needs both a connection and line type 0. Connected on line type 1, this card still
// offers to connect, as the running line belongs to the other product. The texts of the two looks
// must differ, because rebuildConnectButton tells the looks apart by text.
DynamicResidentCard::ConnectLook DynamicResidentCard::connectLookFor(bool connected, int lineType)
{
    if (connected && lineType == 0)
        return {QStringLiteral("断开连接"), true};
    return {QStringLiteral("一键连接"), false};
}

DynamicResidentCard::DynamicResidentCard(DynamicResidentController& dynamicResident,
                                         AccelerateService& accelerate,
                                         QWidget* parent)
    : QWidget(parent), dynamicResident(dynamicResident), accelerate(accelerate)
{
    setObjectName(QStringLiteral("dynamicResidentCard"));
    DynamicResidentController& controller = dynamicResident;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 12);
    column->setSpacing(16);

    country = dropDown(QStringLiteral("搜索国家/地区"), true, QStringLiteral("countryDropDown"), this);
    region = dropDown(QStringLiteral("搜索州/市"), true, QStringLiteral("regionDropDown"), this);
    city = dropDown(QStringLiteral("搜索城市/区"), true, QStringLiteral("cityDropDown"), this);
    packageType = dropDown(QString(), false, QStringLiteral("packageTypeDropDown"), this);
    account = dropDown(QString(), false, QStringLiteral("accountDropDown"), this);

    auto* first = new QHBoxLayout;
    first->setSpacing(24);
    first->addWidget(new FormItem(QStringLiteral("国家/地区："), 84, country, this));
    first->addWidget(new FormItem(QStringLiteral("州/市："), 56, region, this));
    first->addWidget(new FormItem(QStringLiteral("城市/区："), 70, city, this));
    first->addWidget(new FormItem(QStringLiteral("套餐类型："), 74, packageType, this));
    first->addStretch();
    column->addLayout(first);

    auto* second = new QHBoxLayout;
    second->setSpacing(24);
    second->addWidget(new FormItem(QStringLiteral("认证账户："), 84, account, this));
    // sessionGroup also sets the radio, stepper and minutes members, so it has to run before
    // showSession does.
    second->addWidget(new FormItem(QStringLiteral("会话类型："), 74, sessionGroup(), this));
    second->addStretch();
    // A fixed place of the button's own size, so replacing the button never moves the row.
    connectSlot = new QWidget(this);
    connectSlot->setFixedSize(120, 36);
    second->addWidget(connectSlot);
    column->addLayout(second);

    column->addWidget(chartArea(), 1);

    connect(&controller, &DynamicResidentController::countriesChanged, this, &DynamicResidentCard::showCountries);
    connect(&controller, &DynamicResidentController::regionsChanged, this, &DynamicResidentCard::showRegions);
    connect(&controller, &DynamicResidentController::citiesChanged, this, &DynamicResidentCard::showCities);
    connect(&controller, &DynamicResidentController::packageTypesChanged, this,
            &DynamicResidentCard::showPackageTypes);
    connect(&controller, &DynamicResidentController::accountsChanged, this, &DynamicResidentCard::showAccounts);
    connect(&controller, &DynamicResidentController::sessionChanged, this, &DynamicResidentCard::showSession);
    connect(&controller, &DynamicResidentController::flowListChanged, this, &DynamicResidentCard::showFlow);
    AccelerateService& service = accelerate;
    connect(&service, &AccelerateService::connectStateChanged, this, &DynamicResidentCard::rebuildConnectButton);
    connect(&service, &AccelerateService::lineTypeChanged, this, &DynamicResidentCard::rebuildConnectButton);

    // Signals sent before this card existed are lost to it, so each part is drawn once from the
    // present state.
    showCountries();
    showRegions();
    showCities();
    showPackageTypes();
    showAccounts();
    showSession();
    showFlow();
    rebuildConnectButton();
}

QWidget* DynamicResidentCard::sessionGroup()
{
    DynamicResidentController& controller = dynamicResident;
    auto* group = new QWidget(this);
    auto* row = new QHBoxLayout(group);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);
    rotating = new RadioChoice(QStringLiteral("轮换"), group);
    rotating->setObjectName(QStringLiteral("rotatingChoice"));
    sticky = new RadioChoice(QStringLiteral("粘性"), group);
    sticky->setObjectName(QStringLiteral("stickyChoice"));
    // Neither handler touches the radios or the stepper; the picture and the stepper's visibility
    // change when sessionChanged comes back.
    connect(rotating, &QAbstractButton::clicked, this, [&controller] { controller.setIsSticky(false); });
    connect(sticky, &QAbstractButton::clicked, this, [&controller] { controller.setIsSticky(true); });
    row->addWidget(rotating);
    row->addWidget(sticky);
    row->addWidget(stickyStepper());
    return group;
}

// Three ways to change the minutes meet here: the two boxes set the value at once, while typing
// stores only the raw text until the field loses focus.
QWidget* DynamicResidentCard::stickyStepper()
{
    DynamicResidentController& controller = dynamicResident;
    stepperRow = new QWidget(this);
    stepperRow->setObjectName(QStringLiteral("stickyStepper"));
    auto* row = new QHBoxLayout(stepperRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(Theme::label(QStringLiteral("IP时效(3-30分钟)"), 14, QStringLiteral("#303F40"), stepperRow));
    row->addSpacing(8);

    minus = new StepBox(QStringLiteral("images/input_number_remove.svg"), true, stepperRow);
    minus->setObjectName(QStringLiteral("minusBox"));
    connect(minus, &QAbstractButton::clicked, this, [&controller] {
        // The limit is tested on the result: 4 - 1 = 3 passes, 3 - 1 = 2 doesn't. showSession also
        // disables the box at 3, so this is a second guard.
        if (controller.ipTime() - 1 >= 3)
            controller.setIpTime(controller.ipTime() - 1);
    });
    row->addWidget(minus);

    minutes = new MinutesInput(stepperRow);
    minutes->setObjectName(QStringLiteral("minutesInput"));
    minutes->setFixedSize(74, 32);
    minutes->setAlignment(Qt::AlignCenter);
    // Lets through digits of any length and also an empty field. The range 3 to 30 is not checked
    // while typing, since the first digit of 15 would already be out of it.
    minutes->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), minutes));
    // textEdited comes from the user's typing only, not from setText, so the text written by
    // showSession doesn't return to the controller as input.
    connect(minutes, &QLineEdit::textEdited, this, [&controller](const QString& text) {
        controller.setIpTimeInput(text);
    });
    // Enter ends the typing like a click elsewhere does; the value applies when focus leaves.
    connect(minutes, &QLineEdit::returnPressed, minutes, [this] { minutes->clearFocus(); });
    // Installed after the member is set, because the filter compares the watched object with it.
    minutes->installEventFilter(this);
    row->addWidget(minutes);

    plus = new StepBox(QStringLiteral("images/input_number_add.svg"), false, stepperRow);
    plus->setObjectName(QStringLiteral("plusBox"));
    connect(plus, &QAbstractButton::clicked, this, [&controller] {
        // The upper limit works the same way: 29 + 1 = 30 passes, 30 + 1 = 31 doesn't.
        if (controller.ipTime() + 1 <= 30)
            controller.setIpTime(controller.ipTime() + 1);
    });
    row->addWidget(plus);
    return stepperRow;
}

QWidget* DynamicResidentCard::chartArea()
{
    auto* area = new QWidget(this);
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(8);
    // The title starts two fifths of the free width from the left.
    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    header->addWidget(Theme::label(QStringLiteral("单位：(M)"), 12, QStringLiteral("#8C9899"), area));
    header->addStretch(2);
    header->addWidget(Theme::label(QStringLiteral("今日使用流量情况"), 14, QStringLiteral("#303F40"), area));
    header->addStretch(3);
    column->addLayout(header);
    flowChart = new FlowChart(area);
    flowChart->setObjectName(QStringLiteral("flowChart"));
    // Only the chart has a stretch, so it takes all the height the two text lines leave.
    column->addWidget(flowChart, 1);
    column->addWidget(Theme::label(QStringLiteral("流量图表每分钟更新一次"), 12, QStringLiteral("#B4BEBF"), area));
    return area;
}

bool DynamicResidentCard::eventFilter(QObject* watched, QEvent* event)
{
    // Enter arrives here as well, since it clears the focus. Qt also sends FocusOut when the
    // window stops being the active one, so the typed value is applied then too.
    if (watched == minutes && event->type() == QEvent::FocusOut)
        dynamicResident.ipTimeFocusLost();
    // The event is not swallowed: the field needs it to hide its cursor and repaint the outline in
    // grey.
    return QWidget::eventFilter(watched, event);
}

void DynamicResidentCard::showCountries()
{
    DynamicResidentController& controller = dynamicResident;
    QList<AppMenuFlyoutItem> items;
    // The lambda keeps its own copy of the entry, because the controller's list can be replaced
    // while the menu still holds this item.
    for (const DynamicResidentController::Country& entry : controller.countryList())
        items.append({entry.name, entry.name, [&controller, entry] {
                          // The country is set first, as getRegions is given none and has to work
                          // from the stored choice. The loaded regions reach the card through
                          // regionsChanged.
                          controller.setCountry(entry);
                          launch(controller.getRegions(), QStringLiteral("loading regions"));
                      }});
    // Without a choice the button shows the random text, which is not an entry of the menu unless
    // the list itself contains it.
    country->setEntries(controller.country() ? controller.country()->name : randomText, std::move(items), false);
}

void DynamicResidentCard::showRegions()
{
    DynamicResidentController& controller = dynamicResident;
    QList<AppMenuFlyoutItem> items;
    for (const DynamicResidentController::Region& entry : controller.regionList())
        items.append({entry.name, entry.name, [&controller, entry] {
                          // The same chain one step down: the region is stored, then its cities
                          // are loaded and arrive through citiesChanged.
                          controller.setRegion(entry);
                          launch(controller.getCities(), QStringLiteral("loading cities"));
                      }});
    region->setEntries(controller.region() ? controller.region()->name : randomText, std::move(items), false);
}

void DynamicResidentCard::showCities()
{
    DynamicResidentController& controller = dynamicResident;
    QList<AppMenuFlyoutItem> items;
    // The last step of the chain, so a choice is only stored and nothing further is loaded.
    for (const QString& entry : controller.cityList())
        items.append({entry, entry, [&controller, entry] { controller.setCity(entry); }});
    city->setEntries(controller.city().value_or(randomText), std::move(items), false);
}

void DynamicResidentCard::showPackageTypes()
{
    DynamicResidentController& controller = dynamicResident;
    QList<AppMenuFlyoutItem> items;
    for (const DynamicResidentController::PackageType& entry : controller.packageTypeList())
        items.append({entry.label, entry.label, [&controller, entry] { controller.setPackageType(entry); }});
    // The last argument disables the button. Here the controller decides it, while the three
    // location lists always pass false.
    packageType->setEntries(controller.packageType() ? controller.packageType()->label : randomText, std::move(items),
                            controller.packageTypeDisabled());
}

void DynamicResidentCard::showAccounts()
{
    DynamicResidentController& controller = dynamicResident;
    QList<AppMenuFlyoutItem> items;
    for (const DynamicResidentController::Account& entry : controller.accountList())
        items.append({entry.label, entry.label, [&controller, entry] { controller.setAccount(entry); }});
    // Disabled by the controller's own flag for accounts, separate from the one for package types.
    account->setEntries(controller.account() ? controller.account()->label : randomText, std::move(items),
                        controller.accountDisabled());
}

void DynamicResidentCard::showSession()
{
    DynamicResidentController& controller = dynamicResident;
    // The members are held under a base type, and sessionGroup makes both as RadioChoice, so the
    // static casts are valid as long as it does.
    static_cast<RadioChoice*>(rotating)->setSelected(!controller.isSticky());
    static_cast<RadioChoice*>(sticky)->setSelected(controller.isSticky());
    stepperRow->setVisible(controller.isSticky());
    // At 3 only plus works, at 30 only minus, and in between both do. These limits must agree with
    // the ones in the click handlers.
    minus->setEnabled(controller.ipTime() > 3);
    plus->setEnabled(controller.ipTime() < 30);
    // Rewriting the same text would move the cursor while the user types.
    if (minutes->text() != controller.ipTimeInput())
        minutes->setText(controller.ipTimeInput());
}

void DynamicResidentCard::showFlow()
{
    QList<QPointF> points;
    for (const DynamicResidentController::FlowPoint& point : dynamicResident.flowList())
        points.append({static_cast<double>(point.hour), point.used});
    flowChart->setPoints(std::move(points));
}

// Runs for a change of either the connection or the line type. A connection on line type 0 turns
// the button red with disconnect as its action; if the line type then becomes 1, the accent button
// with connect returns.
void DynamicResidentCard::rebuildConnectButton()
{
    AccelerateService& service = accelerate;
    const ConnectLook look = connectLookFor(service.isConnected(), service.lineType());
    // With the same look the present button stays, so a second signal for the same change doesn't
    // replace it again or interrupt its action.
    if (connectAction && connectAction->text() == look.text)
        return;
    // The former button may be running its action (this change can come from inside it), so it goes later.
    if (connectAction) {
        // Hidden at once, because the old button stays in the same place until the event loop
        // deletes it.
        connectAction->hide();
        connectAction->deleteLater();
    }
    const QColor fill = look.red ? QColor(0xFFEF431D) : QColor(Theme::accent);
    const QColor hover = look.red ? QColor(0xFFF26A4C) : QColor(0xFF55BDC2);
    AppButton::Action action;
    if (look.red)
        action = [&service = accelerate] { return service.disconnect(); };
    else
        action = [&lines = dynamicResident] { return lines.connect(); };
    auto* button = new AppButton({look.text, 14, 120, 36, 4, Qt::white, Qt::white, fill, hover, std::nullopt,
                                  QStringLiteral("images/app_button_connect.svg")},
                                 std::move(action), connectSlot);
    button->setObjectName(QStringLiteral("dynamicConnectButton"));
    // A child made after its parent is on screen stays hidden until it is shown; on the first
    // call, before the page is visible, this only marks it to appear with its parent.
    button->show();
    connectAction = button;
}
