#pragma once

#include <QColor>
#include <QWidget>

// A plain coloured area, with rounded corners when a radius is given: cards, boxes and lines. Painted
// here rather than by a style sheet, which would have Qt's style-sheet style polish and paint it.
class Panel : public QWidget
{
public:
    Panel(const QColor& colour, qreal radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour;
    qreal radius;
};
