#pragma once

#include <QElapsedTimer>
#include <QString>

#include <functional>

// What the HTTP client needs from the layers above it: the session token its requests carry, and who
// hears of a rejected session or a failed request. The program's binding installs where it is found;
// without one, requests carry no cookie and failures are only logged.
class ApiContext
{
public:
    virtual ~ApiContext() = default;

    // The installed one, if any.
    static ApiContext* installed();
    // Where the installed one is found, asked at each request: the program's binding sets it.
    static void install(std::function<ApiContext*()> source) { installedSource = std::move(source); }

    // The session token, or empty text when signed out.
    virtual QString sessionToken() const = 0;
    // The service answered 401. True when the session was ended for it (then the failure is not reported).
    virtual bool sessionRejected() = 0;
    // A failure to tell the user of: the service's message, or the network failure's text.
    virtual void requestFailed(const QString& message) = 0;

    // True when a failure without an answer may be reported now: none was reported within `withinMs`.
    bool takeNetworkReport(int withinMs);

private:
    static inline std::function<ApiContext*()> installedSource;
    QElapsedTimer lastNetworkReport;
};
