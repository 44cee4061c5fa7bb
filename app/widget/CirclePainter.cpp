/*
 * Draws a progress ring centred in a box, sized by its shorter side; the painter's state is saved
 * and restored, so callers keep their own pen and hints.
 */
#include "CirclePainter.h"

#include "Theme.h"

#include <QConicalGradient>
#include <QPainter>
#include <QPen>

void CirclePainter::paint(QPainter& painter, const QRectF& box) const
{
    const qreal side = std::min(box.width(), box.height());
    // A pen straddles its path, so the path lies half a stroke inside: a side of 120 gives a ring
    // of 114.
    const QRectF ring(box.center().x() - (side - strokeWidth) / 2, box.center().y() - (side - strokeWidth) / 2,
                      side - strokeWidth, side - strokeWidth);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen track(QColor(0xFFECECEC), strokeWidth, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(track);
    painter.drawArc(ring, 0, 360 * 16);

    if (progress != 0) {
        // Qt counts angles anticlockwise from three o'clock; the arc starts at twelve and runs clockwise
        // for a positive value.
        QConicalGradient sweep(ring.center(), 90);
        sweep.setColorAt(0, QColor(Theme::accent));
        sweep.setColorAt(0.5, QColor(0xFF5FD3C8));
        sweep.setColorAt(1, QColor(Theme::accent));
        QPen arc(QBrush(sweep), strokeWidth, Qt::SolidLine, Qt::FlatCap);
        painter.setPen(arc);
        // Angles are in sixteenths of a degree: 0.25 gives a span of -1440, a quarter turn
        // clockwise.
        painter.drawArc(ring, 90 * 16, qRound(-progress * 360 * 16));
    }
    painter.restore();
}
