#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>

#include <memory>
#include <optional>

// Drives a task with a bounded wait: runs the event loop until the task completes or the time is up.
// The result is empty when it did not complete in time.
namespace testing
{

template <class T>
struct TaskState
{
    std::optional<T> result;
};

template <class T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state)
{
    state->result = co_await std::move(task);
}

inline QCoro::Task<> collectVoid(QCoro::Task<> task, std::shared_ptr<TaskState<bool>> state)
{
    co_await std::move(task);
    state->result = true;
}

template <class State>
void spin(const State& state, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!state->result && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

template <class T>
std::optional<T> waitFor(QCoro::Task<T>&& task, int timeoutMs = 5000)
{
    auto state = std::make_shared<TaskState<T>>();
    collect(std::move(task), state);
    spin(state, timeoutMs);
    return state->result;
}

// For a task without a result: whether it completed in time.
inline bool waitForVoid(QCoro::Task<>&& task, int timeoutMs = 5000)
{
    auto state = std::make_shared<TaskState<bool>>();
    collectVoid(std::move(task), state);
    spin(state, timeoutMs);
    return state->result.has_value();
}

} // namespace testing
