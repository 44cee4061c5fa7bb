/*
 * Draws a button face with a title and an arrow, and on a click builds a popup menu from the
 * stored entries, placed by the screen's free area. The pointer to the open menu doubles as the
 * guard against opening a second, and the menu's closed signal clears it. Painting and tooltip
 * both take the title from one cutting step, so they agree on whether it is shortened.
 */
#include "AppDropDownButton.h"

#include "Pictures.h"
#include "Theme.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace
{
constexpr int arrowSize = 12;

QFont faceFont(QFont font)
{
    font.setPixelSize(14);
    return font;
}
} // namespace

AppDropDownButton::AppDropDownButton(QString title, QList<AppMenuFlyoutItem> items, Options options, QWidget* parent)
    : QAbstractButton(parent), title(std::move(title)), items(std::move(items)), options(std::move(options))
{
    setCursor(Qt::PointingHandCursor);
    // The parameters share the members' names and have been moved from, so the body reads options
    // through this->.
    setEnabled(!this->options.disabled);
    nudge.setDuration(167);
    nudge.setEasingCurve(QEasingCurve::InCirc);
    nudge.setStartValue(0.0);
    nudge.setEndValue(arrowSize / 10.0);
    connect(&nudge, &QVariantAnimation::valueChanged, this, [this] { update(); });
    // start() does nothing while the animation runs, so a release in mid-press just turns it round
    // from the point it has reached.
    connect(this, &QAbstractButton::pressed, this, [this] {
        nudge.setDirection(QAbstractAnimation::Forward);
        nudge.start();
    });
    connect(this, &QAbstractButton::released, this, [this] {
        nudge.setDirection(QAbstractAnimation::Backward);
        nudge.start();
    });
    connect(this, &QAbstractButton::clicked, this, &AppDropDownButton::open);
    updateToolTip();
}

QPair<QPoint, AppDropDownButton::Placement> AppDropDownButton::place(const QRect& face, const QSize& menu,
                                                                     const QRect& available)
{
    // Centres the menu on the face, then keeps it inside the area: a 200 wide face at 100 puts a
    // 162 wide menu at 119. The qMax pins a menu wider than the area to the left edge and keeps
    // qBound's upper limit from falling under its lower one.
    const int x = qBound(available.left(), face.x() + (face.width() - menu.width()) / 2,
                         qMax(available.left(), available.right() + 1 - menu.width()));
    const QPoint below(x, face.bottom() + 1);
    const QPoint above(x, face.top() - menu.height());
    // QRect::bottom() is the last row inside, hence the + 1. In an area of rows 0 to 1079, a 36
    // high face at 1000 would end a 74 high menu at 1110, past 1080, so it goes above at 926.
    if (below.y() + menu.height() <= available.bottom() + 1)
        return {below, Placement::below};
    if (above.y() >= available.top())
        return {above, Placement::above};
    return {below, Placement::below};
}

void AppDropDownButton::setEntries(QString title, QList<AppMenuFlyoutItem> items, bool disabled, bool hint)
{
    this->title = std::move(title);
    hinted = hint;
    this->items = std::move(items);
    options.disabled = disabled;
    setEnabled(!disabled);
    updateToolTip();
    update();
}

QRect AppDropDownButton::textArea() const
{
    // At a width of 120 the text runs from 10 to 90 and the arrow from 98 to 110.
    return rect().adjusted(10, 0, -(arrowSize + 18), 0);
}

QString AppDropDownButton::shownTitle() const
{
    return QFontMetrics(faceFont(font())).elidedText(title, Qt::ElideRight, textArea().width());
}

void AppDropDownButton::updateToolTip()
{
    setToolTip(shownTitle() == title ? QString() : Theme::plainToolTip(title));
}

void AppDropDownButton::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    updateToolTip();
}

void AppDropDownButton::open()
{
    if (options.disabled || menu)
        return;
    // Choosing an entry closes the menu before its action runs (AppMenuFlyout::choose).
    menu = new AppMenuFlyout(items, options.showSearch, options.searchHint, menuWidth(), this);
    connect(menu, &AppMenuFlyout::closed, this, [this] { menu = nullptr; });
    const QRect face(mapToGlobal(QPoint(0, 0)), size());
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(), QSize(4096, 4096));
    // The flyout fixed its own width and height when built, so its size is known before it is
    // shown.
    const auto [position, placement] = place(face, menu->size(), available);
    menu->popUp(position, placement == Placement::above);
}

void AppDropDownButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(isEnabled() ? 0xFFDDE3E3 : 0xFFEEEEEE));
    painter.setBrush(isEnabled() ? Qt::white : QColor(0xFFF5F5F5));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);

    painter.setFont(faceFont(painter.font()));
    painter.setPen(QColor(isEnabled() && !hinted ? Theme::text : 0xFFAAAAAA));
    painter.drawText(textArea(), Qt::AlignVCenter | Qt::AlignLeft, shownTitle());
    const qreal shift = nudge.currentValue().isValid() ? nudge.currentValue().toReal() : 0.0;
    const QRectF arrow(width() - arrowSize - 10, (height() - arrowSize) / 2.0 + shift, arrowSize, arrowSize);
    const QPixmap picture =
        Pictures::pixmap(QStringLiteral("images/combo_box_down.webp"), QSize(arrowSize, arrowSize), devicePixelRatioF());
    painter.drawPixmap(arrow, picture, QRectF(picture.rect()));
}
