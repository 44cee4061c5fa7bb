// The plug-in module's one export.
#include "ProcessProxy.h"

extern "C" NV_PLUGIN_EXPORT void PxProcessCApiRegisterWithRegistrar(NvRegistrar* registrar)
{
    px_process::ProcessProxy::Register(registrar);
}
