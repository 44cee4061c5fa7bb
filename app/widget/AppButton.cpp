/*
 * Paints a button from its style and runs an asynchronous action when it is clicked. Mouse clicks
 * and the Enter keys both arrive at press() through the clicked signal. A button with an icon or a
 * busy icon goes on to run(), which refuses further clicks and keeps the icon turning until the
 * action ends; one with neither just starts the action. The event handlers record hover and
 * keyboard focus, which paintEvent() reads along with busy and the rotation.
 */
#include "AppButton.h"

#include "base/DetachedTask.h"
#include "widget/Pictures.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <algorithm>

AppButton::AppButton(Style style, Action onTap, QWidget* parent)
    : QAbstractButton(parent), look(std::move(style)), onTap(std::move(onTap))
{
    setText(look.text);
    setFixedSize(look.width, look.height);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    spin.setInterval(500);
    connect(&spin, &QTimer::timeout, this, &AppButton::addTurn);
    rotation.setDuration(500);
    connect(&rotation, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(this, &QAbstractButton::clicked, this, &AppButton::press);
}

// Pressing cancels the hover look: a button held down under the pointer has its normal text and
// background colours again, and just the third colour switches to hoverTextColor.
AppButton::Colors AppButton::colorsFor(const Style& style, bool hovering, bool pressed)
{
    const bool hoverLook = hovering && !pressed;
    return {hoverLook ? style.hoverTextColor : style.textColor, hoverLook ? style.hoverBgColor : style.bgColor,
            pressed ? style.hoverTextColor : style.textColor};
}

void AppButton::press()
{
    if (look.icon.isEmpty() && look.busyIcon.isEmpty()) {
        if (onTap)
            launch(onTap(), QStringLiteral("button action"));
        return;
    }
    if (busy)
        return;
    launch(run(), QStringLiteral("button action"));
}

QCoro::Task<> AppButton::run()
{
    busy = true;
    emit busyChanged(true);
    spin.start();
    addTurn();
    QPointer<AppButton> self(this);
    if (onTap) {
        // The copy lives in this coroutine's frame, so the callable and what it captured outlast
        // the button if that is destroyed during the wait.
        Action action = onTap;
        co_await action();
    }
    // The action may have led to the button's deletion; no member may be touched before this
    // check.
    if (!self)
        co_return;
    // Stops just the timer: the turn in progress runs on to its whole number, so a permanent icon
    // comes to rest upright.
    spin.stop();
    busy = false;
    emit busyChanged(false);
    update();
}

// The rotation is counted in whole turns and never wound back. Each call starts from the current
// value, so a timer tick that comes at 0.98 continues from there to 2 without a jump.
void AppButton::addTurn()
{
    ++turnCount;
    rotation.stop();
    rotation.setStartValue(rotation.currentValue().isValid() ? rotation.currentValue().toReal() : 0.0);
    rotation.setEndValue(static_cast<qreal>(turnCount));
    rotation.start();
}

void AppButton::enterEvent(QEnterEvent* event)
{
    hovering = true;
    update();
    QAbstractButton::enterEvent(event);
}

void AppButton::leaveEvent(QEvent* event)
{
    hovering = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void AppButton::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Keypad Enter carries KeypadModifier, which is masked out so that it counts as plain Enter.
    // Auto-repeat does not click again but is still accepted, which keeps a held key from passing
    // on to the parent.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// Only focus moved by the keyboard is marked: a click gives focus too, and needs no mark.
void AppButton::focusInEvent(QFocusEvent* event)
{
    const Qt::FocusReason reason = event->reason();
    keyboardFocus =
        reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    update();
    QAbstractButton::focusInEvent(event);
}

void AppButton::focusOutEvent(QFocusEvent* event)
{
    keyboardFocus = false;
    update();
    QAbstractButton::focusOutEvent(event);
}

void AppButton::paintEvent(QPaintEvent*)
{
    const Colors colors = colorsFor(look, hovering, isDown());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1-pixel border on whole pixels; drawn on the edge itself,
    // half of it would be cut off.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    // A radius beyond half the height makes a pill, not an ellipse.
    const qreal radius = std::min(look.radius, std::min(box.width(), box.height()) / 2);
    shape.addRoundedRect(box, radius, radius);
    painter.fillPath(shape, colors.background);
    if (look.borderColor) {
        painter.setPen(QPen(*look.borderColor, 1));
        painter.drawPath(shape);
    }
    if (keyboardFocus && hasFocus()) {
        // In the label's colour, which stands out on the button's own background.
        const qreal ringRadius = std::max<qreal>(0, radius - 1);
        painter.setPen(QPen(colors.label, 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), ringRadius, ringRadius);
    }

    QFont font = painter.font();
    font.setPixelSize(qRound(look.fontSize));
    painter.setFont(font);
    const int textWidth = look.text.isEmpty() ? 0 : painter.fontMetrics().horizontalAdvance(look.text);
    const QString icon = !look.icon.isEmpty() ? look.icon : (busy ? look.busyIcon : QString());
    const int iconSize = icon.isEmpty() ? 0 : (look.iconSize > 0 ? look.iconSize : qRound(look.fontSize));
    // The gap only between an icon and a label: an icon alone sits in the middle.
    const int gap = iconSize > 0 && textWidth > 0 ? 4 : 0;
    // Icon, gap and label are centred as one group. At width 100 with a 40-wide label, the label
    // starts at 30 alone and at 39 beside a 14-wide icon, so it shifts when a busy icon appears.
    int x = (width() - iconSize - gap - textWidth) / 2;
    if (iconSize > 0) {
        const qreal angle = (rotation.currentValue().isValid() ? rotation.currentValue().toReal() : 0.0) * 360.0;
        const QPointF centre(x + iconSize / 2.0, height() / 2.0);
        painter.save();
        // With the origin moved to the icon's centre, the icon turns in place; 0.25 turns is 90
        // degrees.
        painter.translate(centre);
        painter.rotate(angle);
        const QPixmap picture = Pictures::tinted(icon, QSize(iconSize, iconSize), colors.icon, devicePixelRatioF());
        painter.drawPixmap(QRectF(-iconSize / 2.0, -iconSize / 2.0, iconSize, iconSize), picture, QRectF(picture.rect()));
        painter.restore();
        x += iconSize + gap;
    }
    painter.setPen(colors.label);
    painter.drawText(QRect(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, look.text);
}

void AppButton::setLabel(const QString& text)
{
    if (look.text == text)
        return;
    // paintEvent() draws look.text, while the base class keeps its own text, so both must change
    // together. The fixed size stays as it was, whatever the label's length.
    look.text = text;
    setText(text);
    update();
}
