#pragma once

#include "http/ApiResponse.h"

// The one success test of a response, applied by every caller before it reads `data`.
namespace ExResponse
{

// True exactly when `data` is present and `message` is absent or empty.
inline bool isOk(const ApiResponse& response)
{
    return response.data.has_value() && (!response.message || response.message->isEmpty());
}

// A failure that brought no word of the service (no network, no answer in time, an answer that is not
// the service's): the one the network toast reports. What was shown stays then.
inline bool isNetworkFailure(const ApiResponse& response)
{
    return !isOk(response) && (!response.message || response.message->isEmpty()) &&
           (!response.code || *response.code < 200 || *response.code > 299);
}

} // namespace ExResponse
