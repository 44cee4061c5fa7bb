#include "HomePage.h"

#include <QPainter>

HomePage::HomePage(QWidget* parent) : QWidget(parent) {}

void HomePage::paintEvent(QPaintEvent*)
{
    // The window itself is transparent; the page is what the user sees of it.
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}
