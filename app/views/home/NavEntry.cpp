/*
 * Draws a clickable row of an icon and a label, used for the left pane and the user menu. The
 * setters and the hover events only change state and ask for a repaint; paintEvent derives the
 * look from that state.
 */
#include "NavEntry.h"

#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QMouseEvent>
#include <QPainter>

NavEntry::NavEntry(QString name, QString label, int side, std::function<void()> click, QWidget* parent)
    : QWidget(parent), picture(std::move(name)), text(std::move(label)), iconSide(side), onClick(std::move(click))
{
    setCursor(Qt::PointingHandCursor);
    // Leaves 11 pixels above and below the icon: 22 gives a height of 44, 18 gives 40.
    setFixedHeight(side + 22);
}

void NavEntry::setSelected(bool value)
{
    if (selected == value)
        return;
    selected = value;
    update();
}

void NavEntry::setLabel(const QString& label)
{
    if (text == label)
        return;
    text = label;
    update();
}

namespace
{
constexpr int pictureLeft = 20;
constexpr int labelGap = 10;

QFont labelFont(QFont font)
{
    font.setPixelSize(14);
    return font;
}
} // namespace

int NavEntry::fullWidth() const
{
    // Measures with the font that paintEvent uses, or the label could be cut off. An 18 pixel icon
    // and a 60 pixel label need 20 + 18 + 10 + 60 + 20 = 128.
    return pictureLeft + iconSide + labelGap + QFontMetrics(labelFont(font())).horizontalAdvance(text) + pictureLeft;
}

void NavEntry::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool active = isActive();
    if (active)
        painter.fillRect(rect(), QColor(0xFFEEF9F9));
    const QString name = QStringLiteral("images/%1%2.webp").arg(picture, active ? QStringLiteral("_active") : QString());
    const int top = (height() - iconSide) / 2;
    painter.drawPixmap(QRect(pictureLeft, top, iconSide, iconSide),
                       Pictures::pixmap(name, QSize(iconSide, iconSide), devicePixelRatioF()));
    painter.setFont(labelFont(painter.font()));
    painter.setPen(active ? QColor(Theme::accent) : QColor(0xFF6B7A7B));
    const int labelLeft = pictureLeft + iconSide + labelGap;
    painter.drawText(QRect(labelLeft, 0, width() - labelLeft, height()), Qt::AlignVCenter | Qt::AlignLeft, text);
}

void NavEntry::enterEvent(QEnterEvent*)
{
    hovered = true;
    update();
}

void NavEntry::leaveEvent(QEvent*)
{
    hovered = false;
    update();
}

void NavEntry::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the row is no click, and an empty handler is skipped because calling it
    // would throw.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick)
        onClick();
}
