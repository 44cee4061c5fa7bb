/*
 * Builds its content once in the constructor, for the not-hovering state, then replaces it each
 * time an enter or leave event changes that state.
 */
#include "HoverBox.h"

#include <QVBoxLayout>

HoverBox::HoverBox(Builder builder, QWidget* parent) : QWidget(parent), builder(std::move(builder))
{
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void HoverBox::enterEvent(QEnterEvent* event)
{
    setHovering(true);
    QWidget::enterEvent(event);
}

void HoverBox::leaveEvent(QEvent* event)
{
    setHovering(false);
    QWidget::leaveEvent(event);
}

void HoverBox::setHovering(bool value)
{
    if (hovering == value)
        return;
    hovering = value;
    rebuild();
    emit hoveringChanged(hovering);
}

void HoverBox::rebuild()
{
    // The builder must return a new widget on each call, because the former one is deleted below.
    QWidget* next = builder(hovering);
    if (content) {
        layout()->replaceWidget(content, next);
        content->deleteLater();
    } else {
        layout()->addWidget(next);
    }
    content = next;
}
