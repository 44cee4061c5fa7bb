#include "ToastLayer.h"

#include "widget/Pictures.h"

#include <QChildEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace
{
// The warning toast: a light red box with the warning picture and the message in red.
class WarnToast : public QWidget
{
public:
    WarnToast(const QString& message, QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("warnToast"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(6);
        auto* icon = new QLabel(this);
        icon->setPixmap(Pictures::pixmap(QStringLiteral("images/toast_warn.webp"), QSize(16, 16), 2.0));
        icon->setFixedSize(16, 16);
        icon->setScaledContents(true);
        auto* text = new QLabel(this);
        // Toasts carry the service's messages: shown as they are, never as markup.
        text->setTextFormat(Qt::PlainText);
        text->setText(message);
        text->setStyleSheet(QStringLiteral("color: #EF431D; font-size: 14px; background: transparent;"));
        row->addWidget(icon);
        row->addWidget(text);
        adjustSize();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xFFFFE2E2));
        painter.drawRoundedRect(rect(), 4, 4);
    }
};

class PlainToast : public QLabel
{
public:
    PlainToast(const QString& message, QWidget* parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setText(message);
        setObjectName(QStringLiteral("plainToast"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setStyleSheet(QStringLiteral("QLabel { color: white; font-size: 17px; background: rgba(0, 0, 0, 138);"
                                     " border-radius: 8px; padding: 10px 16px; }"));
        adjustSize();
    }
};
} // namespace

ToastLayer::ToastLayer(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    overlay = new QWidget(this);
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Up only while it holds a toast: a layer over the page, even an empty one, has every repaint below it
    // (the carousel's frames, the ring's time) paint the page's ancestors and the layer as well.
    overlay->hide();
    overlay->installEventFilter(this);
}

bool ToastLayer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == overlay && event->type() == QEvent::ChildRemoved && toasts().isEmpty())
        overlay->hide();
    return QWidget::eventFilter(watched, event);
}

void ToastLayer::setPage(QWidget* page)
{
    content = page;
    layout()->addWidget(page);
    overlay->raise();
}

void ToastLayer::childEvent(QChildEvent* event)
{
    QWidget::childEvent(event);
    // Dialogs open in this layer; once the one that came is shown and raised, the toasts go back on top.
    if (overlay && event->added() && event->child() != overlay)
        QMetaObject::invokeMethod(overlay, &QWidget::raise, Qt::QueuedConnection);
}

void ToastLayer::resizeEvent(QResizeEvent* event)
{
    overlay->setGeometry(rect());
    QWidget::resizeEvent(event);
}

QList<QWidget*> ToastLayer::toasts() const
{
    return overlay->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

void ToastLayer::showWarn(const QString& message)
{
    overlay->show();
    overlay->raise();
    // Toasts that are still up push a new one down, so each can be read.
    int below = 0;
    for (QWidget* other : toasts())
        below = qMax(below, other->property("stackBottom").toInt());
    auto* toast = new WarnToast(message, overlay);
    const int x = (width() - toast->width()) / 2;
    const int h = toast->height();
    toast->setProperty("stackBottom", below + h + 8);
    // In: from 0.7 to 1.8 times its height below the top (plus the toasts above it); out: the same path back.
    auto* motion = new QVariantAnimation(toast);
    motion->setDuration(warnMoveMs);
    motion->setEasingCurve(QEasingCurve::InOutQuad);
    motion->setStartValue(0.7);
    motion->setEndValue(1.8);
    connect(motion, &QVariantAnimation::valueChanged, toast,
            [toast, x, h, below](const QVariant& value) { toast->move(x, below + qRound(value.toReal() * h)); });
    connect(motion, &QVariantAnimation::finished, toast, [toast, motion] {
        if (motion->direction() == QAbstractAnimation::Backward)
            toast->deleteLater();
    });
    toast->move(x, below + qRound(0.7 * h));
    toast->show();
    motion->start();
    QTimer::singleShot(warnShownMs, toast, [motion] {
        motion->setDirection(QAbstractAnimation::Backward);
        motion->start();
    });
}

void ToastLayer::showPlain(const QString& message)
{
    overlay->show();
    overlay->raise();
    auto* toast = new PlainToast(message, overlay);
    // Centred across, and 80 % of the way from the middle to the bottom edge.
    const int centreY = height() / 2 + qRound(0.8 * (height() / 2.0));
    toast->move((width() - toast->width()) / 2, centreY - toast->height() / 2);
    toast->show();
    QTimer::singleShot(plainShownMs, toast, &QObject::deleteLater);
}

void LayerToastPresenter::showWarn(const QString& message)
{
    if (layer)
        layer->showWarn(message);
}

void LayerToastPresenter::showPlain(const QString& message)
{
    if (layer)
        layer->showPlain(message);
}
