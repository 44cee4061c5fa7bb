#pragma once

#include "HttpService.h"
#include "ServiceState.h"

namespace sandbox
{

// The service's API and web pages on `http`. `origin` is the server's own address ("https://127.0.0.1:47443"),
// used in the links it hands out.
void installApiRoutes(HttpService& http, ServiceState& state, const QString& origin);

} // namespace sandbox
