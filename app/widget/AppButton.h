#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QCoroTask>
#include <QTimer>
#include <QVariantAnimation>

#include <functional>
#include <optional>

// A fixed-size text button with its own normal and hover colours. With an icon, the icon spins while
// the action runs and presses meanwhile are ignored; without one, every press runs the action. Enter
// presses it as Space does, and focus that came from the keyboard shows as a ring.
class AppButton : public QAbstractButton
{
    Q_OBJECT
    Q_PROPERTY(bool busy READ isBusy NOTIFY busyChanged)

public:
    using Action = std::function<QCoro::Task<>()>;

    struct Style
    {
        QString text;
        qreal fontSize = 14;
        int width = 120;
        int height = 36;
        qreal radius = 4;
        QColor textColor;
        QColor hoverTextColor;
        QColor bgColor;
        QColor hoverBgColor;
        std::optional<QColor> borderColor;
        QString icon; // a picture name; empty for none
        int iconSize = 0; // the icon's side; 0: the label's font size
        // Without `icon`: a picture shown, spinning, only while the action runs; like an icon, it turns on the
        // busy guard (a request on its way shows it, and presses meanwhile are ignored).
        QString busyIcon = {};
    };

    struct Colors
    {
        QColor label;
        QColor background;
        QColor icon;
    };

    AppButton(Style style, Action onTap, QWidget* parent = nullptr);

    // Label and background take the hover colours only while hovering and not pressed; the icon
    // takes the hover text colour while pressed.
    static Colors colorsFor(const Style& style, bool hovering, bool pressed);

    bool isBusy() const { return busy; }
    // Full turns of the icon so far.
    int turns() const { return turnCount; }
    const Style& style() const { return look; }

    // What a press does (also what a click does).
    void press();
    // A new label (the code button's countdown).
    void setLabel(const QString& text);

signals:
    void busyChanged(bool busy);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QCoro::Task<> run();
    void addTurn();

    Style look;
    Action onTap;
    bool busy = false;
    bool hovering = false;
    bool keyboardFocus = false;
    int turnCount = 0;
    QTimer spin;
    QVariantAnimation rotation;
};
