#include "ApiClient.h"

void configureApiClient()
{
    // The client has nothing to configure until it talks to the service.
}
