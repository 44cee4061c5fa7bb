#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>

// Work that the window's first frame does not show (plug-in loading, requests, binding the proxy libraries,
// the update check, building the pages that are not shown) waits until that frame is on screen. The
// program holds the gate before it builds the window and the window opens it after its first paint;
// without a hold (tests, tools) nothing ever waits.
class FirstFrame : public QObject
{
    Q_OBJECT

public:
    static FirstFrame& instance();

    void hold();
    // Opens the gate; work that waited resumes in the order it began waiting.
    void release();
    bool isHeld() const { return held; }

    // Completes at once when the gate is open, else when it opens.
    static QCoro::Task<> passed();
    // Runs `work` at once when the gate is open, else when it opens (in the order of these calls, before
    // the coroutines waiting in passed() that began waiting later); not at all if `context` is gone by then.
    static void whenPassed(QObject* context, std::function<void()> work);

signals:
    void released();

private:
    bool held = false;
};
