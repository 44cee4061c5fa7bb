#pragma once

#include <QWidget>

// A labelled form row: the label (size 14) in a box of `labelWidth`, then the control to its right.
class FormItem : public QWidget
{
    Q_OBJECT

public:
    FormItem(const QString& label, qreal labelWidth, QWidget* child, QWidget* parent = nullptr);

    QWidget* child() const { return control; }

private:
    QWidget* control;
};
