#pragma once

#include "ApiRequest.h"
#include "ApiResponse.h"

#include <QJsonValue>

#include <optional>

// The session cookie on the way out; the envelope and the failure rules on the way back.
class NetInterceptor
{
public:
    // Sets "Cookie: W_TOKEN=<token>;" when the session has a token, read now.
    static void onRequest(ApiRequest& request);
    // A 2xx answer: `response` holds the HTTP status, the reason phrase and the decoded body, and leaves
    // holding the envelope's fields.
    static void onResponse(ApiResponse& response);
    // A status outside 2xx or no answer at all (`status` absent); `body` is the decoded body, if any.
    static ApiResponse onError(std::optional<int> status, const std::optional<QJsonValue>& body);
};
