#pragma once

#include "base/log.h"

#include <QCoroTask>
#include <QString>

#include <exception>

namespace detail
{
template <class T>
QCoro::Task<> runLogged(QCoro::Task<T> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& failure) {
        log().error(QStringLiteral("%1 failed: %2").arg(what, QString::fromUtf8(failure.what())));
    } catch (...) {
        log().error(QStringLiteral("%1 failed").arg(what));
    }
}
} // namespace detail

// Starts work without waiting for it. The one way to do so: an error that escapes the work is logged
// instead of vanishing with the discarded task.
template <class T>
void launch(QCoro::Task<T>&& task, const QString& what)
{
    detail::runLogged(std::move(task), what);
}
