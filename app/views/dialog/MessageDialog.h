#pragma once

#include "utils/DialogUtil.h"

#include <QWidget>

// The confirmation dialog: a 332-wide white card over a dimmed barrier that covers the window.
// A click on the barrier or the close picture closes it.
class MessageDialog : public QWidget
{
    Q_OBJECT

public:
    static constexpr int cardWidth = 332;

    MessageDialog(const QString& message, const DialogOptions& options, QWidget* host);

    QWidget* card() const { return panel; }

public slots:
    void dismiss();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* panel;
};

// Shows dialogs inside the window, newest on top; "close" removes the top-most one.
class WidgetDialogPresenter : public DialogPresenter
{
public:
    explicit WidgetDialogPresenter(QWidget* host) : host(host) {}

    void show(const QString& message, const DialogOptions& options) override;
    void closeTop() override;

private:
    QPointer<QWidget> host;
    QList<QPointer<MessageDialog>> open;
};
