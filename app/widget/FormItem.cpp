/*
 * Lays out a fixed-width plain-text label and the given control side by side with no margins or
 * gap, and makes the control its own child.
 */
#include "FormItem.h"

#include "Theme.h"

#include <QHBoxLayout>
#include <QLabel>

FormItem::FormItem(const QString& label, qreal labelWidth, QWidget* child, QWidget* parent)
    : QWidget(parent), control(child)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* text = new QLabel(this);
    text->setTextFormat(Qt::PlainText);
    text->setText(label);
    text->setFixedWidth(qRound(labelWidth));
    Theme::setText(text, 14, QColor(Theme::text));
    row->addWidget(text);
    // The control must not be null.
    child->setParent(this);
    row->addWidget(child);
}
