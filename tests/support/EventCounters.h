#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

namespace testing
{

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Counts the timer events that reach an object or the timers it owns (its children): each one is a wake-up
// of the event loop on its behalf.
class TimerCounter : public QObject
{
public:
    explicit TimerCounter(QObject* owner) : owner(owner) { QCoreApplication::instance()->installEventFilter(this); }
    int timers = 0;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if (event->type() == QEvent::Timer && (receiver == owner || receiver->parent() == owner))
            ++timers;
        return false;
    }

private:
    QObject* owner;
};

} // namespace testing
