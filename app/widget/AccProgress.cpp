/*
 * Paints the ring with its picture and text, and passes a click on to the stored callback. Signals
 * from the service and its ring, and the pointer coming or going, lead to refresh(), which works
 * out a Look through look() and lookFor() and stores it in shown if it differs. paintEvent() draws
 * from shown, while ringFor() keeps the ring and picture as a ready pixmap.
 */
#include "AccProgress.h"

#include "CirclePainter.h"
#include "Pictures.h"
#include "Theme.h"
#include "base/DateUtil.h"
#include "service/AccelerateService.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

namespace
{
// Where the text goes, under the picture.
const QRect textArea(0, 46, 80, 18);
} // namespace

AccProgress::Look AccProgress::lookFor(qreal value, bool ownKind, bool hovered, qint64 seconds, bool comingUp)
{
    if (!ownKind || value == 0)
        return {QStringLiteral("未连接"), QStringLiteral("images/acc_progress_disconnected.webp"), Theme::text, false, 0};
    if (value == 1 || value == -1) {
        if (hovered)
            return {QStringLiteral("点击断开"), QStringLiteral("images/acc_progress_connected_hover.webp"), Theme::accent,
                    true, value};
        return {DateUtil::formatTimeWithSecond(seconds), QStringLiteral("images/acc_progress_connected.webp"),
                Theme::accent, true, value};
    }
    return {value > 0 && comingUp ? QStringLiteral("连接中...") : QStringLiteral("正在断开"),
            QStringLiteral("images/acc_progress_processing.webp"),
            Theme::accent,
            false,
            value};
}

AccProgress::AccProgress(AccelerateService& service, int lineKind, std::function<void()> click, QWidget* parent)
    : QWidget(parent), service(service), kind(lineKind), onClick(std::move(click))
{
    setFixedSize(80, 80);
    setMouseTracking(true);
    // It paints the card's white under itself, so the once-a-second time text repaints only its own area.
    setAttribute(Qt::WA_OpaquePaintEvent);
    ConnectProgress& ring = service.connectProgress();
    connect(&ring, &ConnectProgress::circleProgressValueChanged, this, &AccProgress::refresh);
    connect(&ring, &ConnectProgress::circleProgressChanged, this, &AccProgress::refresh);
    connect(&service, &AccelerateService::connectedSecondsChanged, this, &AccProgress::refresh);
    connect(&service, &AccelerateService::lineTypeChanged, this, &AccProgress::refresh);
    connect(&service, &AccelerateService::connectStateChanged, this, &AccProgress::refresh);
    refresh();
}

// Rounding to six decimals turns 0.9999999 into exactly 1; otherwise lookFor() would take a
// finished ring for a moving one.
AccProgress::Look AccProgress::look() const
{
    // Values at the ends of a run land exactly; between them the ring is moving.
    const qreal value = qRound(service.connectProgress().circleProgress() * 1e6) / 1e6;
    const ConnectState state = service.connectState();
    return lookFor(value,
                   service.lineType() == kind,
                   hovered,
                   service.connectedDuration(),
                   state == ConnectState::connecting || state == ConnectState::connected);
}

void AccProgress::refresh()
{
    const Look now = look();
    if (shown == now)
        return;
    if (!shown || shown->clickable != now.clickable)
        setCursor(now.clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // True when the ring pixmap still fits, as when a run at 0.4 changes from connecting to
    // disconnecting: same picture and colour, another text.
    const bool textOnly = shown && shown->progress == now.progress && shown->picture == now.picture &&
                          shown->color == now.color;
    // Stored before the painting below, because repaint() runs paintEvent() at once and that reads
    // shown.
    shown = now;
    // The text alone is painted at once: an update would post an event and wake the event loop again.
    if (textOnly)
        repaint(textArea);
    else
        update();
}

const QPixmap& AccProgress::ringFor(const Look& look)
{
    const qreal ratio = devicePixelRatioF();
    // The key is what the pixmap depends on: progress, picture and the screen's pixel ratio. At
    // ratio 2 it holds 160 x 160 pixels but is still painted in 80 x 80 coordinates.
    if (ringDrawn != std::pair(look.progress, look.picture) || ring.devicePixelRatio() != ratio) {
        ring = QPixmap(size() * ratio);
        ring.setDevicePixelRatio(ratio);
        ring.fill(Qt::transparent);
        QPainter painter(&ring);
        painter.setRenderHint(QPainter::Antialiasing);
        CirclePainter(look.progress).paint(painter, rect());
        const QPixmap picture = Pictures::pixmap(look.picture, QSize(28, 28), ratio);
        painter.drawPixmap(QRect((width() - 28) / 2, 16, 28, 28), picture);
        ringDrawn = std::pair(look.progress, look.picture);
    }
    return ring;
}

void AccProgress::setHovered(bool over)
{
    if (hovered == over)
        return;
    hovered = over;
    refresh();
}

void AccProgress::paintEvent(QPaintEvent* event)
{
    // Every change reaches refresh() (the constructor's first among them) before it is painted: the look it
    // settled on is the one to draw.
    const Look& drawn = *shown;
    QPainter painter(this);
    // With WA_OpaquePaintEvent Qt does not clear the area first, so without this fill the new time
    // would be drawn over the old digits.
    painter.fillRect(event->rect(), Qt::white);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(0, 0, ringFor(drawn));
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(QColor::fromRgba(drawn.color));
    painter.drawText(textArea, Qt::AlignHCenter | Qt::AlignVCenter, drawn.text);
}

void AccProgress::enterEvent(QEnterEvent*)
{
    setHovered(true);
}

void AccProgress::mouseMoveEvent(QMouseEvent*)
{
    setHovered(true);
}

void AccProgress::leaveEvent(QEvent*)
{
    setHovered(false);
}

void AccProgress::mouseReleaseEvent(QMouseEvent* event)
{
    // The widget that took the press also gets the release, even outside its bounds, so the rect()
    // test lets a user drag off to cancel. look() is worked out afresh here, so the click is
    // judged by the service's present state.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && look().clickable &&
        onClick)
        onClick();
}
