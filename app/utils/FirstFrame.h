#pragma once

#include <QCoroTask>
#include <QObject>

// Work that the window's first frame does not show (requests, binding the proxy libraries, the update
// check) waits until that frame is on screen. The program holds the gate before it builds the window and
// the window opens it after its first paint; without a hold (tests, tools) nothing ever waits.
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

signals:
    void released();

private:
    bool held = false;
};
