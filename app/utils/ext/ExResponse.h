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

} // namespace ExResponse
