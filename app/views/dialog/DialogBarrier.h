#pragma once

#include <QWidget>

// What the program's modal dialogs share: a dimmed barrier over the whole host window with the dialog's
// card centred on it, following the host's size. A click on the barrier beside the card is reported.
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

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    QWidget* panel;
};
