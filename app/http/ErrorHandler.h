#pragma once

#include <QString>

#include <optional>

// The one way a failed request reaches the user: a log line, and a report to the installed ApiContext
// (the program shows it in a warning toast).
class ErrorHandler
{
public:
    static constexpr auto networkFailure = "网络不给力，请稍后重试";
    // A failure without an answer is reported only when none was in this time before it (a warning
    // toast's time on screen, coming and going), so that requests failing together (no network, the
    // service down) say it once.
    static constexpr int networkReportMs = 2000;

    static void handle(const std::optional<QString>& message);
};
