#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// A version text: major.minor.patch (missing numbers 0), an optional pre-release after "-" and an
// optional build after "+", which takes no part in the order.
struct AppVersion
{
    // Decimal digits without leading zeros ("0" for zero), so numbers of any length compare.
    QString major;
    QString minor;
    QString patch;
    std::optional<QStringList> preRelease;

    // None when the text is empty or blank, holds a blank anywhere, or does not match the form.
    static std::optional<AppVersion> parse(const QString& text);
    // Negative, 0 or positive as `a` is older than, equal to or newer than `b`.
    static int compare(const AppVersion& a, const AppVersion& b);
};

class ApiClient;

class CheckVersionUtil
{
public:
    // What the check reads, each asked at its use: the program's binding sets them.
    struct Sources
    {
        std::function<ApiClient&()> api;
        // The running program's version text; empty when it is not known (then nothing is checked).
        std::function<QString()> runningVersion;
        std::function<QString()> channelCode;
    };
    static void install(Sources given) { sources = std::move(given); }

    // Asks the service for the latest version of the channel and shows the update dialog when it is newer:
    // a forced one always, another only with `showNotForceDialog`. Without `silent`, "当前已是最新版本"
    // when there is nothing newer (or the answer is unusable).
    static QCoro::Task<> checkUpdate(bool showNotForceDialog = true, bool silent = true);

private:
    static inline Sources sources;
};
