// The plug-in module's one export.
#include "PxPlugin.h"

extern "C" NV_PLUGIN_EXPORT void PxPluginCApiRegisterWithRegistrar(NvRegistrar* registrar)
{
    px_plugin::PxPlugin::Register(registrar, px_plugin::CoreLibraryName());
}
