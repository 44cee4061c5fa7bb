/*
 * Keeps one shared flag and one signal: while the flag is set, callbacks and coroutines wait for
 * the signal; otherwise they go straight on.
 */
#include "FirstFrame.h"

#include <QCoroSignal>

FirstFrame& FirstFrame::instance()
{
    // Never destroyed: a coroutine awaiting a signal of a deleted object would never resume.
    static FirstFrame* gate = new FirstFrame;
    return *gate;
}

void FirstFrame::hold()
{
    held = true;
}

void FirstFrame::release()
{
    if (!held)
        return;
    // Cleared before the signal, so that work started by it finds the gate open.
    held = false;
    emit released();
}

void FirstFrame::whenPassed(QObject* context, std::function<void()> work)
{
    FirstFrame& gate = instance();
    if (!gate.held) {
        work();
        return;
    }
    // Single-shot: a later hold and release does not run the work again.
    connect(&gate, &FirstFrame::released, context, std::move(work), Qt::SingleShotConnection);
}

QCoro::Task<> FirstFrame::passed()
{
    FirstFrame& gate = instance();
    if (!gate.held)
        co_return;
    co_await qCoro(&gate, &FirstFrame::released);
}
