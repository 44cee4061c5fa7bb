#pragma once

#include <QWidget>

// The layer around every page in which toasts appear above the page.
class ToastLayer : public QWidget
{
    Q_OBJECT

public:
    explicit ToastLayer(QWidget* page, QWidget* parent = nullptr);

    QWidget* page() const { return content; }

private:
    QWidget* content;
};
