/*
 * Fills its whole rectangle with one colour: directly when the radius is zero or less, otherwise
 * as an antialiased rounded shape without an outline.
 */
#include "Panel.h"

#include <QPainter>

Panel::Panel(const QColor& colour, qreal radius, QWidget* parent) : QWidget(parent), colour(colour), radius(radius) {}

void Panel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (radius <= 0) {
        painter.fillRect(rect(), colour);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(rect(), radius, radius);
}
