#pragma once

class ServiceRegistry;

// Registers this platform's version information, application-support directory and web-page launcher.
// Types already registered (a test's fakes) are kept.
void registerPlatformServices(ServiceRegistry& registry);

// Settings that Qt's window-system plug-in reads as it connects (the application object's construction):
// made when this is constructed, withdrawn by connected(), so that programs started later do not inherit them.
class WindowSystemTuning
{
public:
    WindowSystemTuning();
    void connected();

private:
    bool madeHere = false;
};
