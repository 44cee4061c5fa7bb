#pragma once

#include <QString>

// What the HTTP client needs from the layers above it: the session token its requests carry, and who
// hears of a rejected session or a failed request. The program's binding installs one in the registry;
// without one, requests carry no cookie and failures are only logged.
class ApiContext
{
public:
    virtual ~ApiContext() = default;

    // The installed one, if any.
    static ApiContext* installed();

    // The session token, or empty text when signed out.
    virtual QString sessionToken() const = 0;
    // The service answered 401. True when the session was ended for it (then the failure is not reported).
    virtual bool sessionRejected() = 0;
    // A failure to tell the user of: the service's message, or the network failure's text.
    virtual void requestFailed(const QString& message) = 0;
};
