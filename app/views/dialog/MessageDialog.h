#pragma once

#include "DialogBarrier.h"
#include "presenter/DialogUtil.h"

#include <QPointer>

class AppButton;

// The confirmation dialog: a 332-wide white card over a dimmed barrier that covers the window.
// A click on the barrier or the close picture closes it.
class MessageDialog : public DialogBarrier
{
    Q_OBJECT

public:
    static constexpr int cardWidth = 332;

    MessageDialog(const QString& message, const DialogOptions& options, QWidget* host);

public slots:
    void dismiss();

protected:
    void outsideClicked() override { dismiss(); }
    void confirmByKeyboard() override;

private:
    AppButton* confirmButton = nullptr;
};

// Shows dialogs inside the window, newest on top; "close" removes the top-most one.
class WidgetDialogPresenter : public DialogPresenter
{
public:
    explicit WidgetDialogPresenter(QWidget* host) : host(host) {}

    void show(const QString& message, const DialogOptions& options) override;
    void closeTop() override;
    void showUpdate(const QString& notes, bool forced, const QString& url) override;

private:
    QPointer<QWidget> host;
    QList<QPointer<MessageDialog>> open;
};
