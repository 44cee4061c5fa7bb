/*
 * Shows the user's static proxy lines as a filterable table and lets each row connect or
 * disconnect its line. Filter input goes to StaticResidentController through its setters, and the
 * controller's signals come back to the show methods, which redraw the controls from its state. A
 * new IP list rebuilds the whole table, while a change in AccelerateService replaces only the row
 * buttons that need it. What a button says and does follows from comparing the row's entity with
 * the service's current one, so the card keeps no connection state of its own beyond the action
 * each button shows.
 */
#include "StaticResidentCard.h"

#include "StaticResidentController.h"
#include "base/DetachedTask.h"
#include "constants/ApiUri.h"
#include "service/AccelerateService.h"
#include "service/WebPages.h"
#include "widget/AppButton.h"
#include "widget/AppDropDownButton.h"
#include "widget/FormItem.h"
#include "widget/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace
{

const QString countryHint = QStringLiteral("搜索国家/地区");
const QString missing = QStringLiteral("--");
constexpr int columns = 5;
constexpr int headerHeight = 40;
constexpr int rowHeight = 48;
const QColor red(0xFFEF431D);

// One table line: five equal cells, each centred, over a light grey rule.
QWidget* tableLine(int height, const QString& background, QWidget* parent)
{
    auto* line = new QWidget(parent);
    line->setAttribute(Qt::WA_StyledBackground);
    line->setObjectName(QStringLiteral("tableLine"));
    // The #tableLine selector keeps the background and the rule on the line itself; a bare
    // declaration would pass down to the cells as well.
    line->setStyleSheet(QStringLiteral("#tableLine { background: %1; border-bottom: 1px solid #EEF1F1; }").arg(background));
    line->setFixedHeight(height);
    // cell() and rebuildTable cast this layout back to QHBoxLayout, so its type must not change
    // without them.
    auto* cells = new QHBoxLayout(line);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setSpacing(0);
    return line;
}

// A cell's text; one wider than its column has the whole text as its tooltip.
class Cell : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // Worked out on each resize, because the column width follows the window. A later setText
        // alone would not update the tooltip; here the text is set once, before the layout gives
        // the cell its size.
        const bool cut = fontMetrics().horizontalAdvance(text()) > contentsRect().width();
        setToolTip(cut ? Theme::plainToolTip(text()) : QString());
    }
};

QLabel* cell(const QString& text, bool selectable, QWidget* line)
{
    auto* label = new Cell(line);
    // Addresses and credentials as the service gives them: a password that looks like markup is shown and
    // copied as it is.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: #303F40; font-size: 14px;"));
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setCursor(Qt::IBeamCursor);
    }
    // Equal stretch of 1 in each cell is what lines the columns up between the header and the
    // rows, which are separate layouts.
    static_cast<QHBoxLayout*>(line->layout())->addWidget(label, 1);
    return label;
}

AppButton* filterButton(const QString& text, QString icon, bool filled, AppButton::Action action, QWidget* parent)
{
    const QColor accent(Theme::accent);
    // A filled button is white on the accent colour without a border; the other kind is accent on
    // white with an accent border. A button with an icon is 88 wide instead of 72. The icon is
    // moved in the last initialiser, and braces evaluate from left to right, so the isEmpty() test
    // still sees it.
    AppButton::Style style{text, 14, icon.isEmpty() ? 72 : 88, 32, 4,
                           filled ? QColor(Qt::white) : accent, filled ? QColor(Qt::white) : accent,
                           filled ? accent : QColor(Qt::white), filled ? QColor(0xFF55BDC2) : QColor(0xFFEAF7F7),
                           filled ? std::nullopt : std::optional<QColor>(accent), std::move(icon)};
    return new AppButton(std::move(style), std::move(action), parent);
}

} // namespace

// Gives the line to connect to, or nullopt when the address, port, account or password is missing,
// which turns the row's button into an unavailable one. The place text is optional and falls back
// to an empty string, and cbiId is passed on as it is.
std::optional<AccEntity> StaticResidentCard::rowEntity(const IpData& row)
{
    if (!row.ip || !row.port || !row.account || !row.password)
        return std::nullopt;
    return AccEntity{*row.ip, static_cast<int>(*row.port), *row.account, *row.password, row.addressStr.value_or(QString()),
                     row.cbiId};
}

// Returns the first three cells in column order. Half a pair is not shown: an address without its
// port, or an account without its password, becomes "--". Account a with password b reads "a | b".
QStringList StaticResidentCard::rowTexts(const IpData& row)
{
    const QString address = row.ip && row.port ? *row.ip + QLatin1Char(':') + QString::number(*row.port) : missing;
    const QString credentials =
        row.account && row.password ? *row.account + QStringLiteral(" | ") + *row.password : missing;
    return {address, credentials, row.addressStr.value_or(missing)};
}

// The order of the checks matters. A row without an entity can never act, and a row that is not
// the current line offers connect whatever the state is; the state only counts for the current
// line. With A current and connecting, A shows connecting while B still shows connect.
StaticResidentCard::RowAction StaticResidentCard::rowActionFor(const std::optional<AccEntity>& row,
                                                               const std::optional<AccEntity>& current,
                                                               ConnectState state)
{
    if (!row)
        return RowAction::unavailable;
    if (!current || *current != *row)
        return RowAction::connect;
    if (state == ConnectState::connecting)
        return RowAction::connecting;
    if (state == ConnectState::closing)
        return RowAction::closing;
    return RowAction::disconnect;
}

QString StaticResidentCard::rowActionText(RowAction action)
{
    // There is no default label, so a compiler that checks enum switches can point out a value
    // added later. An unavailable row shares the connect text and differs only in colour and in
    // having no action.
    switch (action) {
    case RowAction::connecting:
        return QStringLiteral("连接中...");
    case RowAction::closing:
        return QStringLiteral("断开中...");
    case RowAction::disconnect:
        return QStringLiteral("断开连接");
    case RowAction::connect:
    case RowAction::unavailable:
        break;
    }
    return QStringLiteral("连接代理");
}

StaticResidentCard::StaticResidentCard(StaticResidentController& staticResident,
                                       AccelerateService& accelerate,
                                       QWidget* parent)
    : QWidget(parent), staticResident(staticResident), accelerate(accelerate)
{
    setObjectName(QStringLiteral("staticResidentCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 12);
    column->setSpacing(16);
    column->addWidget(filterRow());

    auto* table = new QWidget(this);
    auto* tableColumn = new QVBoxLayout(table);
    tableColumn->setContentsMargins(0, 0, 0, 0);
    tableColumn->setSpacing(0);
    // The header sits outside the scroll area, so it stays in view while the rows scroll.
    tableColumn->addWidget(headerRow());
    auto* scroll = new QScrollArea(table);
    scroll->setObjectName(QStringLiteral("ipTable"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With no sideways scrolling, a text too wide for its column can only be read in full through
    // the tooltip that Cell sets.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableBody = new QWidget(scroll);
    tableBody->setObjectName(QStringLiteral("ipTableBody"));
    tableBody->setStyleSheet(QStringLiteral("#ipTableBody { background: white; }"));
    tableRows = new QVBoxLayout(tableBody);
    tableRows->setContentsMargins(0, 0, 0, 0);
    tableRows->setSpacing(0);
    // This stretch stays the last item of the layout. Rows are inserted in front of it, which
    // keeps a short list at the top instead of spread over the height.
    tableRows->addStretch();
    scroll->setWidget(tableBody);
    tableColumn->addWidget(scroll, 1);
    column->addWidget(table, 1);

    StaticResidentController& controller = staticResident;
    // The list and the choice share one slot because showCountries sets both the menu and the face
    // in one call.
    connect(&controller, &StaticResidentController::countryListChanged, this, &StaticResidentCard::showCountries);
    connect(&controller, &StaticResidentController::countryChanged, this, &StaticResidentCard::showCountries);
    connect(&controller, &StaticResidentController::ipTypeChanged, this, &StaticResidentCard::showIpType);
    connect(&controller, &StaticResidentController::searchIpChanged, this, &StaticResidentCard::showSearchIp);
    connect(&controller, &StaticResidentController::ipListChanged, this, &StaticResidentCard::rebuildTable);
    AccelerateService& service = accelerate;
    // A row's action depends on both the state and the current entity, so a change in either one
    // has to refresh the buttons.
    connect(&service, &AccelerateService::connectStateChanged, this, &StaticResidentCard::rebuildRowButtons);
    connect(&service, &AccelerateService::accEntityChanged, this, &StaticResidentCard::rebuildRowButtons);

    // The signals only report later changes, so the state the controller already has is drawn once
    // here. The widgets these calls write to must exist by now.
    showCountries();
    showIpType();
    showSearchIp();
    rebuildTable();
}

QWidget* StaticResidentCard::filterRow()
{
    StaticResidentController& controller = staticResident;
    auto* filters = new QWidget(this);
    auto* row = new QHBoxLayout(filters);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(24);

    country = new AppDropDownButton(countryHint, {}, {false, true, countryHint, 0}, filters);
    country->setObjectName(QStringLiteral("staticCountryDropDown"));
    country->setFixedSize(160, 32);
    row->addWidget(new FormItem(QStringLiteral("国家/地区："), 84, country, filters));

    searchIp = new QLineEdit(filters);
    searchIp->setObjectName(QStringLiteral("searchIpInput"));
    searchIp->setPlaceholderText(QStringLiteral("搜索IP地址"));
    searchIp->setFixedSize(160, 32);
    searchIp->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #DDE3E3; border-radius: 4px; padding: 0 8px;"
                                           " background: white; color: #303F40; font-size: 14px; }"
                                           "QLineEdit:focus { border-color: %1; }")
                                .arg(QColor(Theme::accent).name()));
    // textChanged also fires for setText, so a text written by showSearchIp comes back here with
    // the value the controller already holds.
    connect(searchIp, &QLineEdit::textChanged, this, [&controller](const QString& text) { controller.setSearchIp(text); });
    row->addWidget(new FormItem(QStringLiteral("IP地址："), 60, searchIp, filters));

    ipType = new AppDropDownButton(QString(), {}, {false, false, QString(), 110}, filters);
    ipType->setObjectName(QStringLiteral("ipTypeDropDown"));
    ipType->setFixedSize(110, 32);
    row->addWidget(new FormItem(QStringLiteral("IP类型："), 60, ipType, filters));
    row->addStretch();

    // Both keep the rows shown when the load fails.
    reset = filterButton(
        QStringLiteral("重置"),
        QString(),
        false,
        [&controller]() -> QCoro::Task<> { co_await controller.reloadViewData(); },
        filters);
    reset->setObjectName(QStringLiteral("resetButton"));
    // Runs getTable alone, while the reset and refresh buttons both go through reloadViewData.
    query = filterButton(QStringLiteral("查询"), QString(), true, [&controller]() -> QCoro::Task<> {
        co_await controller.getTable();
    }, filters);
    query->setObjectName(QStringLiteral("queryButton"));
    // The icon spins for as long as the reload takes.
    refresh = filterButton(
        QStringLiteral("刷新"),
        QStringLiteral("images/app_button_refresh.svg"),
        false,
        [&controller]() -> QCoro::Task<> { co_await controller.reloadViewData(); },
        filters);
    refresh->setObjectName(QStringLiteral("refreshButton"));
    row->setSpacing(12);
    row->addWidget(reset);
    row->addWidget(query);
    row->addWidget(refresh);
    return filters;
}

QWidget* StaticResidentCard::headerRow()
{
    QWidget* header = tableLine(headerHeight, QStringLiteral("#F5F7F7"), this);
    // The titles must stay in the order in which rebuildTable adds its cells: the three from
    // rowTexts, the type, then the button slot. The style is set after cell() because cell() has
    // already given the label the colour of a body row.
    for (const char* title : {"IP地址：端口号", "账号|密码", "国家地区", "IP类型", "操作"})
        cell(QString::fromUtf8(title), false, header)->setStyleSheet(QStringLiteral("color: #5E6B6C; font-size: 14px;"));
    return header;
}

QWidget* StaticResidentCard::emptyState()
{
    auto* line = new QWidget(tableBody);
    line->setObjectName(QStringLiteral("emptyLine"));
    line->setFixedHeight(rowHeight + 12);
    auto* content = new QHBoxLayout(line);
    content->setSpacing(0);
    content->addStretch();
    auto* text = Theme::label(QStringLiteral("暂无可用IP，"), 14, QStringLiteral("#8C9899"), line);
    content->addWidget(text);
    // The href is only a marker that makes the words clickable. QLabel does not open links itself
    // by default, so the click arrives as linkActivated and the real address is built there.
    auto* buy = new QLabel(QStringLiteral("<a href=\"buy\" style=\"color: %1; text-decoration: none;\">去购买</a>")
                               .arg(QColor(Theme::accent).name()),
                           line);
    buy->setObjectName(QStringLiteral("buyLink"));
    buy->setStyleSheet(QStringLiteral("font-size: 14px;"));
    buy->setCursor(Qt::PointingHandCursor);
    // Allows clicking the link but not selecting the text.
    buy->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    // The slot is an ordinary function and cannot await, so the opening task is handed to
    // launch().
    connect(buy, &QLabel::linkActivated, this, [] {
        QUrl page(ApiUri::buy());
        page.setQuery(QUrlQuery{{QStringLiteral("packageType"), QStringLiteral("2")}});
        launch(launchOfficial(page.toString()), QStringLiteral("opening the buy page"));
    });
    content->addWidget(buy);
    content->addStretch();
    return line;
}

void StaticResidentCard::showCountries()
{
    StaticResidentController& controller = staticResident;
    QList<AppMenuFlyoutItem> items;
    // Each action keeps its own copy of the entry, so it stays valid after the controller replaces
    // its list. Without a chosen country the button shows the search hint.
    for (const CountryEntry& entry : controller.countryList())
        items.append({entry.addressStr, entry.addressStr, [&controller, entry] { controller.setCountry(entry); }});
    const auto& chosen = controller.country();
    country->setEntries(chosen ? chosen->addressStr : countryHint, std::move(items), false, !chosen);
}

void StaticResidentCard::showIpType()
{
    StaticResidentController& controller = staticResident;
    QList<AppMenuFlyoutItem> items;
    // Starts from the first label, so the button still has a text when the controller's type
    // matches no entry. This needs a map that is not empty.
    QString face = StaticResidentController::ipTypeMap().first().second;
    for (const auto& [code, label] : StaticResidentController::ipTypeMap()) {
        // The init capture copies the code into the action, which runs long after the loop
        // variable is gone.
        items.append({label, label, [&controller, code = code] { controller.setIpType(code); }});
        if (code == controller.ipType())
            face = label;
    }
    ipType->setEntries(face, std::move(items), false);
}

void StaticResidentCard::showSearchIp()
{
    // Rewriting the same text would move the cursor while the user types.
    const QString& text = staticResident.searchIp();
    if (searchIp->text() != text)
        searchIp->setText(text);
}

void StaticResidentCard::rebuildTable()
{
    // Deleting a line also deletes its slot and button, as they are its children. The pointers
    // left in rows are dangling from then on, so the list is cleared right away.
    for (const Row& row : rows)
        delete row.widget;
    rows.clear();
    // Deleting a null pointer does nothing, so this also holds when the last build had rows. The
    // reset to null keeps the next rebuild from deleting the same widget twice.
    delete empty;
    empty = nullptr;

    const QList<IpData>& ips = staticResident.ipList();
    // Counting up from 0 keeps the rows in list order and ahead of the closing stretch.
    int position = 0;
    if (ips.isEmpty()) {
        empty = emptyState();
        tableRows->insertWidget(position, empty);
        return;
    }
    for (const IpData& ip : ips) {
        QWidget* line = tableLine(rowHeight, QStringLiteral("white"), tableBody);
        for (const QString& text : rowTexts(ip))
            cell(text, true, line);
        cell(StaticResidentController::showIpType(ip.type), false, line);
        // The fifth cell is an empty holder, so placeRowButton can swap the button without
        // touching the line's own layout.
        auto* slot = new QWidget(line);
        auto* centred = new QHBoxLayout(slot);
        centred->setContentsMargins(0, 0, 0, 0);
        static_cast<QHBoxLayout*>(line->layout())->addWidget(slot, 1);
        tableRows->insertWidget(position++, line);
        // The connect value is only a starting value: with a null button, placeRowButton does not
        // take its early return and sets the real action. The row is stored first because that
        // call writes the button and the action into the stored entry.
        rows.append({line, slot, nullptr, rowEntity(ip), RowAction::connect});
        placeRowButton(rows.last());
    }
}

// Leaves the lines themselves alone, so the scroll position and any selected text survive a
// connection change.
void StaticResidentCard::rebuildRowButtons()
{
    for (Row& row : rows)
        placeRowButton(row);
}

// Brings one row's button in line with the connection. It does nothing when the right one is
// already there; otherwise it retires the old button and builds a new one with the matching text,
// colours and action. It works for a fresh row, whose button is still null, as well as for an
// existing one.
void StaticResidentCard::placeRowButton(Row& row)
{
    const AccelerateService& service = accelerate;
    const RowAction action = rowActionFor(row.entity, service.accEntity(), service.connectState());
    if (row.button && row.shown == action)
        return;
    // The former button may be running its action (this change can come from inside it), so it goes later.
    if (row.button) {
        // Deletion waits for the event loop, so the old button is hidden and taken out of the
        // layout now; otherwise both buttons would share the slot until then.
        row.button->hide();
        row.slot->layout()->removeWidget(row.button);
        row.button->deleteLater();
    }
    QColor fill(Theme::accent);
    QColor hover(0xFF55BDC2);
    AppButton::Action onTap;
    switch (action) {
    case RowAction::disconnect:
        fill = red;
        hover = QColor(0xFFF26A4C);
        // Returns the service's task to the button instead of starting it detached, so the button
        // has something to wait for.
        onTap = [&service = accelerate] { return service.disconnect(); };
        break;
    // Dereferencing the entity below is valid because rowActionFor returns connect only for a row
    // that has one.
    case RowAction::connect:
        // The entity is copied into the call before anything waits: the button may go while it runs.
        onTap = [&lines = staticResident, entity = *row.entity] { return lines.connect(entity); };
        break;
    // The waiting and unavailable cases leave onTap empty and give hover the same colour as fill,
    // so the button does not react to the pointer.
    case RowAction::connecting:
    case RowAction::closing:
        fill = hover = QColor(0xFF8FD3D6);
        break;
    case RowAction::unavailable:
        fill = hover = QColor(0xFFC9D1D2);
        break;
    }
    // Read before onTap is moved into the button, because a moved-from function can no longer be
    // relied on to tell whether it held an action.
    const bool acts = static_cast<bool>(onTap);
    auto* button = new AppButton({rowActionText(action), 13, 88, 30, 4, Qt::white, Qt::white, fill, hover, std::nullopt, {}},
                                 std::move(onTap), row.slot);
    button->setObjectName(QStringLiteral("rowButton"));
    if (!acts)
        button->setCursor(Qt::ArrowCursor);
    static_cast<QHBoxLayout*>(row.slot->layout())->addWidget(button, 0, Qt::AlignCenter);
    // Stored together, since the early return above compares shown only when a button is present.
    row.button = button;
    row.shown = action;
}
