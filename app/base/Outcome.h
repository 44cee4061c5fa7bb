#pragma once

#include <QString>

#include <optional>
#include <utility>

// What an operation that can fail completes with: a value, or the reason it failed. Operations hand
// failures up this way instead of throwing across layers.
template <class T>
class Outcome
{
public:
    static Outcome success(T value)
    {
        Outcome outcome;
        outcome.result = std::move(value);
        return outcome;
    }

    static Outcome failure(QString reason)
    {
        Outcome outcome;
        outcome.reason = std::move(reason);
        return outcome;
    }

    bool succeeded() const { return result.has_value(); }
    const T& value() const { return *result; }
    const QString& error() const { return reason; }

private:
    Outcome() = default;

    std::optional<T> result;
    QString reason;
};

template <>
class Outcome<void>
{
public:
    static Outcome success() { return Outcome(true, {}); }
    static Outcome failure(QString reason) { return Outcome(false, std::move(reason)); }

    bool succeeded() const { return ok; }
    const QString& error() const { return reason; }

private:
    Outcome(bool ok, QString reason) : ok(ok), reason(std::move(reason)) {}

    bool ok;
    QString reason;
};
