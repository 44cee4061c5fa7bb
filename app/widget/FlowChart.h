#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

// Today's traffic as a line chart of (hour, megabytes) points: the line over a fading fill, labels on the
// left and bottom axes, and, under the pointer, the nearest point marked with its value in a tooltip.
// Painted by hand: the program uses no chart library.
class FlowChart : public QWidget
{
    Q_OBJECT

public:
    static constexpr int leftReserved = 50;
    static constexpr int bottomReserved = 30;
    static constexpr qreal touchDistance = 10;
    static constexpr int animationMs = 150;
    static constexpr int tooltipMaxWidth = 200;

    struct Tooltip
    {
        QString hour;    // " 7:00"
        QString caption; // "已使用(M):"
        QString value;   // "1.5000M"
    };

    // The top of the y axis: 1.2 times the largest y; 1 when that is 0 or there are no points.
    static double topValue(const QList<QPointF>& points);
    // One label every top / 5 from 0 to top: six in all.
    static QStringList leftLabels(double top);
    // An hour on the bottom axis: padded with spaces to two characters, then ":00".
    static QString hourLabel(int hour);
    // The bottom axis: one label under each point, for the hour that the point holds.
    static QStringList hourLabels(const QList<QPointF>& points);
    static Tooltip tooltipFor(const QPointF& point);
    // Where the points are drawn within a chart of `size`.
    static QRectF plotArea(const QSizeF& size);
    // The x axis runs from xMin to xMax: the smallest and the largest hour of the data.
    static QPointF toPixel(const QPointF& point, const QRectF& plot, double xMax, double top, double xMin = 0);
    // Where each point is drawn within a chart of `size`.
    static QList<QPointF> pixelsFor(const QList<QPointF>& points, const QSizeF& size);
    // The point whose x lies nearest the pointer's, if within touchDistance pixels.
    static std::optional<int> nearestPoint(const QList<QPointF>& pixels, const QPointF& pointer);

    explicit FlowChart(QWidget* parent = nullptr);

    // New data; the shown line moves to it linearly over 150 ms.
    void setPoints(QList<QPointF> points);
    const QList<QPointF>& points() const { return target; }
    // What is drawn now (between the former and the new data while animating).
    QList<QPointF> shownPoints() const;
    std::optional<int> markedPoint() const { return marked; }
    // Marks the point nearest a position in the chart, as the pointer does.
    void hoverAt(const QPointF& position);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QList<QPointF> pixelsOf(const QList<QPointF>& points) const;
    void paintTooltip(QPainter& painter, const QPointF& at, const Tooltip& tooltip);

    QList<QPointF> from;
    QList<QPointF> target;
    QVariantAnimation animation;
    std::optional<int> marked;
};
