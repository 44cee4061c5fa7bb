#pragma once

// Configures the program's one HTTP client before the first request.
void configureApiClient();
