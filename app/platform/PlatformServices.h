#pragma once

class ServiceRegistry;

// Registers this platform's version information, application-support directory and web-page launcher.
// Types already registered (a test's fakes) are kept.
void registerPlatformServices(ServiceRegistry& registry);
