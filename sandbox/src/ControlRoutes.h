#pragma once

#include "HttpService.h"
#include "ServiceState.h"

#include <functional>

namespace sandbox
{

// The test controls on their own loopback port: read SMS codes, change an account's answers and traffic,
// expire an IP, publish a release, script failures of the API, start over from the seed.
void installControlRoutes(HttpService& control, HttpService& api, ServiceState& state, std::function<Seed()> seed);

} // namespace sandbox
