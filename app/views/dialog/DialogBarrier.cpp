#include "DialogBarrier.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

DialogBarrier::DialogBarrier(QWidget* host) : QWidget(host), panel(new QWidget(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setGeometry(host->rect());
    host->installEventFilter(this);
    panel->setAttribute(Qt::WA_StyledBackground);
}

void DialogBarrier::recentre()
{
    panel->adjustSize();
    panel->move((width() - panel->width()) / 2, (height() - panel->height()) / 2);
}

void DialogBarrier::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 0x66));
}

void DialogBarrier::mousePressEvent(QMouseEvent* event)
{
    if (!panel->geometry().contains(event->position().toPoint()))
        outsideClicked();
}

bool DialogBarrier::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        recentre();
    }
    return QWidget::eventFilter(watched, event);
}
