// A plug-in for the loader's tests: answers "echo" on the channel "echo" with its arguments, counts
// its own destruction in a value the test can read back through "destroyedCount".
#include "netvane_host/MethodChannel.h"

using namespace netvane::host;

namespace
{
int destroyed = 0;

struct EchoPlugin
{
    ~EchoPlugin() { ++destroyed; }
};
} // namespace

extern "C" NV_PLUGIN_EXPORT void EchoCApiRegisterWithRegistrar(NvRegistrar* handle)
{
    PluginRegistrar registrar(handle);
    MethodChannel channel(handle, "echo");
    channel.setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        if (call.method == "echo")
            result->success(call.arguments);
        else if (call.method == "destroyedCount")
            result->success(destroyed);
        else
            result->notImplemented();
    });
    registrar.addPlugin(std::make_unique<EchoPlugin>());
}
