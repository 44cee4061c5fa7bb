#pragma once

#include <QPointer>
#include <QWidget>

// What the program's modal dialogs share: a dimmed barrier over the whole host window with the dialog's
// card centred on it, following the host's size. A click on the barrier beside the card is reported.
// The dialog is modal for the keyboard too: while it is the top-most one, focus moves into it, Tab
// cycles within it, and focus that lands behind it is taken back. Enter confirms it.
class DialogBarrier : public QWidget
{
    Q_OBJECT

public:
    explicit DialogBarrier(QWidget* host);

    QWidget* card() const { return panel; }

protected:
    // Fits the card to its content and centres it again.
    void recentre();
    virtual void outsideClicked() = 0;
    // What Enter does where the focused control does not take it itself: the dialog's main button.
    virtual void confirmByKeyboard() {}

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool focusNextPrevChild(bool next) override;

    QWidget* panel;

private:
    // The widgets of the dialog that Tab reaches, in the window's focus order.
    QList<QWidget*> tabChain() const;
    bool isTopMost() const;
    void takeFocus();
    void keepFocus(QWidget* now);

    QPointer<QWidget> focusBefore;
};
