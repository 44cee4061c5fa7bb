#include "DialogBarrier.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>

DialogBarrier::DialogBarrier(QWidget* host) : QWidget(host), panel(new QWidget(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    // Holds the focus itself when the card has nothing that takes it.
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(host->rect());
    host->installEventFilter(this);
    panel->setAttribute(Qt::WA_StyledBackground);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { keepFocus(now); });
}

void DialogBarrier::recentre()
{
    // A card of fixed width with wrapped text is as high as the text needs at that width; its size hint
    // would measure the text at the width it prefers, and the card's parts would overlap.
    QLayout* layout = panel->layout();
    if (layout && layout->hasHeightForWidth() && panel->minimumWidth() == panel->maximumWidth())
        panel->resize(panel->width(), layout->totalHeightForWidth(panel->width()));
    else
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

// Reached from a text field (which passes Enter on) or from any control of the card that has no use for it.
void DialogBarrier::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (!event->isAutoRepeat())
            confirmByKeyboard();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool DialogBarrier::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        recentre();
    }
    return QWidget::eventFilter(watched, event);
}

void DialogBarrier::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    QWidget* focused = QApplication::focusWidget();
    if (focused && !isAncestorOf(focused) && focused != this)
        focusBefore = focused;
    takeFocus();
}

// The page (or the dialog below) gets its focus back.
void DialogBarrier::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (focusBefore && focusBefore->isVisible())
        focusBefore->setFocus(Qt::OtherFocusReason);
}

QList<QWidget*> DialogBarrier::tabChain() const
{
    QList<QWidget*> chain;
    for (QWidget* widget = nextInFocusChain(); widget && widget != this; widget = widget->nextInFocusChain()) {
        if (isAncestorOf(widget) && widget->isVisibleTo(this) && widget->isEnabled() &&
            (widget->focusPolicy() & Qt::TabFocus))
            chain.append(widget);
    }
    return chain;
}

bool DialogBarrier::focusNextPrevChild(bool next)
{
    const QList<QWidget*> chain = tabChain();
    if (chain.isEmpty()) {
        setFocus(Qt::TabFocusReason);
        return true;
    }
    const qsizetype count = chain.size();
    const qsizetype at = chain.indexOf(QApplication::focusWidget());
    const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// Of the dialogs over the same host, the last one shown that is still visible.
bool DialogBarrier::isTopMost() const
{
    if (!isVisible() || !parentWidget())
        return false;
    const QObjectList& siblings = parentWidget()->children();
    for (auto it = siblings.crbegin(); it != siblings.crend(); ++it) {
        auto* barrier = qobject_cast<DialogBarrier*>(*it);
        if (barrier && barrier->isVisible())
            return barrier == this;
    }
    return false;
}

void DialogBarrier::takeFocus()
{
    const QList<QWidget*> chain = tabChain();
    QWidget* target = chain.isEmpty() ? this : chain.first();
    target->setFocus(Qt::ActiveWindowFocusReason);
}

void DialogBarrier::keepFocus(QWidget* now)
{
    if (!now || now == this || isAncestorOf(now) || now->window() != window() || !isTopMost())
        return;
    takeFocus();
}
