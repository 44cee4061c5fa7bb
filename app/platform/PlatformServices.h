#pragma once

#include "platform/AppSupportDirectory.h"
#include "platform/UrlLauncher.h"
#include "platform/VersionInfo.h"

#include <functional>
#include <memory>

// This platform's version information, application-support directory and web-page launcher, as makers:
// the program's start registers them, each made when first asked for.
struct PlatformServices
{
    std::function<std::unique_ptr<VersionInfo>()> versionInfo;
    std::function<std::unique_ptr<AppSupportDirectory>()> supportDirectory;
    std::function<std::unique_ptr<UrlLauncher>()> browser;
};

PlatformServices platformServices();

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
