/*
 * Draws a line chart of values over hours, with axis labels, a fading fill and a tooltip at the
 * point nearest the pointer. New data does not replace the old at once: the chart keeps a start
 * and a target list and works out the values in between while an animation runs. Painting and
 * hovering both read those momentary values and turn them into pixels by the same steps, so the
 * marker lands on the line as drawn. The scale comes from the same values, so the left labels move
 * along with the line.
 */
#include "FlowChart.h"

#include "Theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace
{

const QColor axisColor(0xFFE6E9EA);
const QColor labelColor(0xFF8C9899);
const QColor darkText(Theme::text);
const QColor markerColor(0xFFB4BEBF);
const QColor fillColor(0xFFB6D9D2); // the pale grey-green under the line

// A tick value: whole numbers bare, others with at most two decimals and no trailing zeros.
QString tickText(double value)
{
    // Larger values get fewer decimals: 2.5 stays 2.5, 12.34 becomes 12.3 and 123.4 becomes 123.
    const int decimals = std::abs(value) >= 100 ? 0 : (std::abs(value) >= 10 ? 1 : 2);
    QString text = QString::number(value, 'f', decimals);
    // Without this check the zeros of a whole number would go too, turning 100 into 1.
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text;
}

// The x axis runs over the hours that the data holds, whichever they are.
std::pair<double, double> xRangeOf(const QList<QPointF>& points)
{
    // minmax_element on an empty list gives the end iterator, which must not be read. The points
    // need not be sorted by hour.
    if (points.isEmpty())
        return {0.0, 0.0};
    const auto byHour = [](const QPointF& a, const QPointF& b) { return a.x() < b.x(); };
    const auto [least, most] = std::minmax_element(points.cbegin(), points.cend(), byHour);
    return {least->x(), most->x()};
}

} // namespace

// Leaves headroom over the peak: a largest value of 50 gives 60. With no value above zero it
// returns 1, which keeps toPixel from dividing by zero.
double FlowChart::topValue(const QList<QPointF>& points)
{
    double largest = 0;
    for (const QPointF& point : points)
        largest = std::max(largest, point.y());
    return largest > 0 ? 1.2 * largest : 1.0;
}

QStringList FlowChart::leftLabels(double top)
{
    QStringList labels;
    // Six labels from zero upwards; a top of 60 gives 0, 12, 24, 36, 48 and 60.
    for (int step = 0; step <= 5; ++step)
        labels.append(tickText(top / 5 * step));
    return labels;
}

QString FlowChart::hourLabel(int hour)
{
    return QString::number(hour).rightJustified(2, QLatin1Char(' ')) + QStringLiteral(":00");
}

FlowChart::Tooltip FlowChart::tooltipFor(const QPointF& point)
{
    return {hourLabel(qRound(point.x())), QStringLiteral("已使用(M):"),
            QString::number(point.y(), 'f', 4) + QLatin1Char('M')};
}

QRectF FlowChart::plotArea(const QSizeF& size)
{
    // Room above for the top label and to the right for half of the last hour's label.
    constexpr qreal top = 8;
    constexpr qreal right = 20;
    // The max calls keep a widget smaller than its margins from getting a negative plot size.
    return QRectF(leftReserved, top, std::max<qreal>(0, size.width() - leftReserved - right),
                  std::max<qreal>(0, size.height() - top - bottomReserved));
}

QStringList FlowChart::hourLabels(const QList<QPointF>& points)
{
    QStringList labels;
    labels.reserve(points.size());
    for (const QPointF& point : points)
        labels.append(hourLabel(qRound(point.x())));
    return labels;
}

QPointF FlowChart::toPixel(const QPointF& point, const QRectF& plot, double xMax, double top, double xMin)
{
    // Hours scale from the first to the last one: over 0 to 23 on a 230 wide plot, hour 6 lies 60
    // from the left. A single hour has no span and goes to the left edge. Pixel y grows downwards,
    // so values are taken off the bottom.
    const double span = xMax - xMin;
    const double x = span > 0 ? plot.left() + (point.x() - xMin) / span * plot.width() : plot.left();
    const double y = plot.bottom() - point.y() / top * plot.height();
    return {x, y};
}

// Compares horizontal distance alone, so the pointer's height does not matter. With <= a point
// exactly at the limit counts, and of two equally near the later wins. None in reach, or no
// points, gives an empty result.
std::optional<int> FlowChart::nearestPoint(const QList<QPointF>& pixels, const QPointF& pointer)
{
    std::optional<int> nearest;
    qreal best = touchDistance;
    for (int index = 0; index < pixels.size(); ++index) {
        const qreal distance = std::abs(pixels[index].x() - pointer.x());
        if (distance <= best) {
            best = distance;
            nearest = index;
        }
    }
    return nearest;
}

FlowChart::FlowChart(QWidget* parent) : QWidget(parent)
{
    // Without it, move events arrive only while a button is held.
    setMouseTracking(true);
    animation.setDuration(animationMs);
    animation.setEasingCurve(QEasingCurve::Linear);
    animation.setStartValue(0.0);
    animation.setEndValue(1.0);
    connect(&animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void FlowChart::setPoints(QList<QPointF> points)
{
    // The minute's refresh mostly brings the same figures: nothing moves then, so nothing is drawn.
    if (points == target && animation.state() != QAbstractAnimation::Running)
        return;
    // Has to be read before from and target change: data arriving in mid-animation goes on from
    // the values on screen.
    QList<QPointF> shown = shownPoints();
    // A change of length starts from the new hours at the former values (0 where there were none).
    if (shown.size() != points.size()) {
        // Values pair up by position, not by hour: going from three points to five, the last two
        // rise from 0.
        QList<QPointF> start;
        for (int index = 0; index < points.size(); ++index)
            start.append({points[index].x(), index < shown.size() ? shown[index].y() : 0.0});
        shown = std::move(start);
    }
    from = std::move(shown);
    target = std::move(points);
    // The marked position may not exist in a shorter list.
    if (marked && *marked >= target.size())
        marked.reset();
    // start() does nothing on a running animation, so it is stopped first to begin again at 0.
    animation.stop();
    animation.start();
    update();
}

QList<QPointF> FlowChart::shownPoints() const
{
    if (animation.state() != QAbstractAnimation::Running || from.size() != target.size())
        return target;
    const double t = animation.currentValue().toDouble();
    QList<QPointF> shown;
    shown.reserve(target.size());
    // Hours jump to the new ones at once and the values move: from 10 to 20, a quarter of the way
    // gives 12.5.
    for (int index = 0; index < target.size(); ++index)
        shown.append({target[index].x(), from[index].y() + (target[index].y() - from[index].y()) * t});
    return shown;
}

QList<QPointF> FlowChart::pixelsFor(const QList<QPointF>& points, const QSizeF& size)
{
    const QRectF plot = plotArea(size);
    const double top = topValue(points);
    const auto [xMin, xMax] = xRangeOf(points);
    QList<QPointF> pixels;
    pixels.reserve(points.size());
    for (const QPointF& point : points)
        pixels.append(toPixel(point, plot, xMax, top, xMin));
    return pixels;
}

QList<QPointF> FlowChart::pixelsOf(const QList<QPointF>& points) const
{
    return pixelsFor(points, size());
}

void FlowChart::hoverAt(const QPointF& position)
{
    const std::optional<int> nearest = nearestPoint(pixelsOf(shownPoints()), position);
    if (nearest != marked) {
        marked = nearest;
        update();
    }
}

void FlowChart::mouseMoveEvent(QMouseEvent* event)
{
    hoverAt(event->position());
    QWidget::mouseMoveEvent(event);
}

void FlowChart::leaveEvent(QEvent* event)
{
    if (marked) {
        marked.reset();
        update();
    }
    QWidget::leaveEvent(event);
}

void FlowChart::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QList<QPointF> points = shownPoints();
    const QRectF plot = plotArea(size());
    const double top = topValue(points);
    const QList<QPointF> pixels = pixelsOf(points);

    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(labelColor);
    const QStringList left = leftLabels(top);
    for (int step = 0; step < left.size(); ++step) {
        const qreal y = plot.bottom() - plot.height() * step / 5.0;
        painter.drawText(QRectF(0, y - 10, leftReserved - 8, 20), Qt::AlignRight | Qt::AlignVCenter, left[step]);
    }
    const QStringList hours = hourLabels(points);
    for (int index = 0; index < points.size(); ++index) {
        const qreal x = pixels[index].x();
        // Centred on the point; half of these 40 pixels is the 20 that plotArea leaves at the
        // right.
        painter.drawText(QRectF(x - 20, plot.bottom() + 6, 40, bottomReserved - 6), Qt::AlignHCenter | Qt::AlignTop,
                         hours[index]);
    }
    painter.setPen(QPen(axisColor, 1));
    painter.drawLine(QPointF(plot.left(), plot.bottom()), QPointF(plot.right(), plot.bottom()));

    // One point makes no line or fill, but can still be marked below.
    if (pixels.size() >= 2) {
        QPainterPath line(pixels.first());
        for (int index = 1; index < pixels.size(); ++index)
            line.lineTo(pixels[index]);
        QPainterPath area = line;
        // Goes down to the axis and back along it, closing the line into a shape to fill.
        area.lineTo(pixels.last().x(), plot.bottom());
        area.lineTo(pixels.first().x(), plot.bottom());
        area.closeSubpath();
        QLinearGradient gradient(0, plot.top(), 0, plot.bottom());
        QColor opaque = fillColor;
        opaque.setAlphaF(0.24f);
        QColor clear = fillColor;
        clear.setAlphaF(0.0f);
        gradient.setColorAt(0, opaque);
        gradient.setColorAt(1, clear);
        painter.fillPath(area, gradient);
        painter.setPen(QPen(QColor(Theme::accent), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(line);
    }

    if (marked && *marked < pixels.size()) {
        const QPointF at = pixels[*marked];
        QPen dashed(markerColor, 1);
        // Dash lengths count in pen widths, here one pixel.
        dashed.setDashPattern({5, 3});
        painter.setPen(dashed);
        painter.drawLine(QPointF(at.x(), plot.bottom()), at);
        painter.setPen(QPen(markerColor, 2));
        painter.setBrush(Qt::white);
        painter.drawEllipse(at, 4, 4);
        paintTooltip(painter, at, tooltipFor(points[*marked]));
    }
}

void FlowChart::paintTooltip(QPainter& painter, const QPointF& at, const Tooltip& tooltip)
{
    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    constexpr int padding = 10;
    const int textWidth = std::max(metrics.horizontalAdvance(tooltip.hour),
                                   metrics.horizontalAdvance(tooltip.caption + tooltip.value));
    // A few pixels of slack: the two runs of the second line measure a little wider than the whole.
    const qreal width = std::min(textWidth + 2 * padding + 4, tooltipMaxWidth);
    const qreal height = 2 * metrics.height() + 4 + 2 * padding;
    qreal top = at.y() - height - 12;
    // No room above the point, so the box goes below it.
    if (top < 0)
        top = at.y() + 12;
    // Centres the box on the point and keeps it inside: at 280 in a 300 wide chart, a 120 wide box
    // moves from 220 to 180. The inner max keeps the upper limit from going below 0, which clamp
    // requires.
    const qreal left = std::clamp(at.x() - width / 2, 0.0, std::max(0.0, this->width() - width));
    const QRectF box(left, top, width, height);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFFF2F6F6));
    painter.drawRoundedRect(box, 8, 8);

    const QRectF text = box.adjusted(padding, padding, -padding, -padding);
    painter.setPen(darkText);
    painter.drawText(QRectF(text.left(), text.top(), text.width(), metrics.height()), Qt::AlignHCenter,
                     metrics.elidedText(tooltip.hour, Qt::ElideRight, qRound(text.width())));
    const qreal second = text.top() + metrics.height() + 4;
    const int captionWidth = metrics.horizontalAdvance(tooltip.caption);
    // Centres caption and value as one run; if they are too wide, the line starts at the left and
    // just the value is cut.
    const qreal start = text.left() + std::max(0.0, (text.width() - captionWidth -
                                                       metrics.horizontalAdvance(tooltip.value)) / 2);
    painter.setPen(labelColor);
    // A point given to drawText is the baseline, hence the ascent.
    painter.drawText(QPointF(start, second + metrics.ascent()), tooltip.caption);
    painter.setPen(darkText);
    painter.drawText(QPointF(start + captionWidth, second + metrics.ascent()),
                     metrics.elidedText(tooltip.value, Qt::ElideRight,
                                        std::max(0, qRound(text.right() - start - captionWidth))));
}
