/*
 * Shows a popup list of entries with an optional search box, sliding in when opened and fading out
 * when closed. The entry list stays as given; a search yields indexes into it, and the rows, the
 * height and the chosen action all follow from those indexes. A close request is refused until the
 * fade has run, and the end of the fade then closes the window and deletes it. So the object
 * outlives the first close() by the length of the fade.
 */
#include "AppMenuFlyout.h"

#include "Theme.h"

#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace
{
constexpr int rowHeight = 36;
constexpr int searchHeight = 44;
constexpr int slideMs = 200;
constexpr int fadeMs = 150;

// One entry row: the hand cursor and a light teal highlight under the pointer.
class MenuRow : public QLabel
{
public:
    MenuRow(const QString& text, std::function<void()> onClick, QWidget* parent)
        : QLabel(parent), onClick(std::move(onClick))
    {
        // Entries are the service's names, shown as they are.
        setTextFormat(Qt::PlainText);
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(rowHeight);
        setContentsMargins(12, 0, 12, 0);
        setAttribute(Qt::WA_Hover);
        setStyleSheet(QStringLiteral("QLabel { color: #303F40; font-size: 14px; background: white; }"
                                     "QLabel:hover { background: #EEF9F9; color: %1; }")
                          .arg(QColor(Theme::accent).name()));
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // A press that is dragged off the row and released elsewhere chooses nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            onClick();
    }

private:
    std::function<void()> onClick;
};
} // namespace

// Members initialise in the order the class declares them: panel has to precede scroll, and
// listHost has to precede listLayout, as each is passed to the next. listHost starts without a
// parent; scroll->setWidget takes it over.
AppMenuFlyout::AppMenuFlyout(QList<AppMenuFlyoutItem> items, bool showSearch, QString searchHint, int width,
                             QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint), items(std::move(items)),
      panel(new QWidget(this)), scroll(new QScrollArea(panel)), listHost(new QWidget), listLayout(new QVBoxLayout(listHost))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(width > 0 ? width : defaultWidth);
    panel->setObjectName(QStringLiteral("menuPanel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral("#menuPanel { background: white; border: 1px solid #E3E8E8; border-radius: 4px; }"));
    auto* shadow = new QGraphicsDropShadowEffect(panel);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 60));
    panel->setGraphicsEffect(shadow);

    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(1, 1, 1, 1); // keeps the outline visible around the list
    column->setSpacing(0);
    if (showSearch) {
        searchField = new QLineEdit(panel);
        searchField->setPlaceholderText(searchHint.isEmpty() ? QStringLiteral("请输入") : searchHint);
        searchField->setFixedHeight(searchHeight - 12);
        searchField->setStyleSheet(QStringLiteral("QLineEdit { font-size: 14px; border: 1px solid #DDE3E3;"
                                                  " border-radius: 4px; padding: 0 8px; margin: 6px 8px; }"));
        QPalette palette = searchField->palette();
        palette.setColor(QPalette::PlaceholderText, QColor(0xFF657273));
        searchField->setPalette(palette);
        connect(searchField, &QLineEdit::textChanged, this, &AppMenuFlyout::setSearchInput);
        column->addWidget(searchField);
    }
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    listHost->setObjectName(QStringLiteral("menuList"));
    listHost->setStyleSheet(QStringLiteral("#menuList { background: white; }"));
    scroll->viewport()->setStyleSheet(QStringLiteral("background: white;"));
    scroll->setWidget(listHost);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(scroll);

    // The slide moves the panel inside the window, which stays put and clips it; the fade works on
    // the whole window's opacity.
    slide.setTargetObject(panel);
    slide.setPropertyName("pos");
    slide.setDuration(slideMs);
    slide.setEasingCurve(QEasingCurve::InOutCubic);
    fade.setTargetObject(this);
    fade.setPropertyName("windowOpacity");
    fade.setDuration(fadeMs);
    fade.setStartValue(1.0);
    fade.setEndValue(0.0);
    connect(&fade, &QPropertyAnimation::finished, this, [this] {
        // Has to be set before close(), or closeEvent would refuse again and leave the window open
        // at zero opacity.
        done = true;
        close();
    });
    // Comes after the search box is made, since panelHeight looks at searchField.
    rebuildList();
}

// Returns positions in items, in their order. With the labels Alpha and Beta, a gives 0 and 1,
// while A gives just 0.
QList<int> AppMenuFlyout::matching(const QList<AppMenuFlyoutItem>& items, const QString& searchText)
{
    QList<int> found;
    for (int i = 0; i < items.size(); ++i)
        if (items.at(i).label.contains(searchText, Qt::CaseSensitive))
            found << i;
    return found;
}

void AppMenuFlyout::setSearchInput(const QString& text)
{
    search = text.trimmed();
    rebuildList();
}

QStringList AppMenuFlyout::shownContents() const
{
    QStringList contents;
    for (int index : shown)
        contents << items.at(index).content;
    return contents;
}

bool AppMenuFlyout::showsEmptyNote() const
{
    return shown.isEmpty();
}

int AppMenuFlyout::panelHeight() const
{
    // The 2 is the panel's one-pixel margin at top and bottom. Three rows under a search box take
    // 44 + 108 + 2 = 154; twelve would take 478, so the height stops at 400 and the list scrolls.
    // With no match, one row's height holds the note.
    const int header = searchField ? searchHeight : 0;
    const int body = shown.isEmpty() ? rowHeight : rowHeight * static_cast<int>(shown.size());
    return qMin(maxHeight, header + body + 2);
}

void AppMenuFlyout::rebuildList()
{
    // takeAt hands over the item, and the widget needs its own delete; for the stretch it is null.
    // Rows die at once here, so a row's click handler must not lead to this method.
    while (QLayoutItem* item = listLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    shown = matching(items, search);
    if (shown.isEmpty()) {
        auto* empty = new QLabel(QStringLiteral("暂无数据"), listHost);
        empty->setAlignment(Qt::AlignCenter);
        empty->setFixedHeight(rowHeight);
        empty->setStyleSheet(QStringLiteral("color: #999999; font-size: 14px; background: white;"));
        listLayout->addWidget(empty);
    }
    // The captured row counts within shown, not items; it stays right because the rows are made
    // anew whenever shown changes.
    for (int row = 0; row < shown.size(); ++row)
        listLayout->addWidget(new MenuRow(items.at(shown.at(row)).content, [this, row] { choose(row); }, listHost));
    listLayout->addStretch();
    setFixedHeight(panelHeight());
    // Keeps the current y, so a search typed during the slide does not make the panel jump.
    panel->setGeometry(0, panel->y(), width(), height());
}

void AppMenuFlyout::popUp(QPoint position, bool fromBelow)
{
    move(position);
    show();
    if (searchField)
        searchField->setFocus();
    // Starts one full height off, so the panel is outside the window at first.
    slide.setStartValue(QPoint(0, fromBelow ? height() : -height()));
    slide.setEndValue(QPoint(0, 0));
    slide.start();
}

void AppMenuFlyout::choose(int row)
{
    if (row < 0 || row >= shown.size())
        return;
    // A copy, so the call does not depend on the menu's own list; an entry without an action just
    // closes the menu.
    const auto action = items.at(shown.at(row)).onTap;
    close();
    if (action)
        action();
}

void AppMenuFlyout::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

void AppMenuFlyout::closeEvent(QCloseEvent* event)
{
    // The first request starts the fade; the menu goes when the fade is over. Either way it counts
    // as closed at once: a second opening is possible straight away.
    if (!done) {
        event->ignore();
        // Further requests during the fade are refused too, without a second closed signal.
        if (!fading) {
            fading = true;
            slide.stop();
            emit closed();
            fade.start();
        }
        return;
    }
    QFrame::closeEvent(event);
}
