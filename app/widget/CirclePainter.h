#pragma once

#include <QRectF>

class QPainter;

// The connect ring: a light grey track and, from twelve o'clock, an arc of `progress` turns (clockwise
// when positive, anticlockwise when negative), both 6 pixels wide with flat ends, the arc in a sweep
// gradient.
class CirclePainter
{
public:
    static constexpr qreal strokeWidth = 6;

    explicit CirclePainter(qreal progress) : progress(progress) {}

    void paint(QPainter& painter, const QRectF& box) const;
    bool shouldRepaint(const CirclePainter& previous) const { return previous.progress != progress; }

    qreal progress;
};
