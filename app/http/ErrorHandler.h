#pragma once

#include <QString>

#include <optional>

// The one way a failed request reaches the user: a log line and a warning toast.
class ErrorHandler
{
public:
    static constexpr auto networkFailure = "网络不给力，请稍后重试";

    static void handle(const std::optional<QString>& message);
};
