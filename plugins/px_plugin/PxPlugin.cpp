#include "PxPlugin.h"

#include <cstdio>

namespace px_plugin
{

using netvane::host::EncodableList;
using netvane::host::EncodableMap;
using netvane::host::EncodableValue;
using netvane::host::MethodCall;
using netvane::host::MethodChannel;
using netvane::host::MethodResult;
using netvane::host::PluginRegistrar;

void PxPlugin::Register(NvRegistrar* registrar, const std::string& coreLibrary)
{
    MethodChannel channel(registrar, "px_plugin");
    auto plugin = std::make_unique<PxPlugin>(coreLibrary);
    PxPlugin* handler = plugin.get();
    channel.setMethodCallHandler([handler](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        handler->OnMethodCall(call, std::move(result));
    });
    PluginRegistrar(registrar).addPlugin(std::move(plugin));
}

PxPlugin::PxPlugin(std::string coreLibrary) : coreLibrary(std::move(coreLibrary)) {}

// Nothing is stopped or unloaded here: stopping the tunnel before exit is the program's business.
PxPlugin::~PxPlugin()
{
    if (watching)
        off_ended_fn(&PxPlugin::coreEnded, this);
}

void PxPlugin::coreEnded(void* context, int32_t listed)
{
    if (listed == 0)
        static_cast<PxPlugin*>(context)->endWatch.end();
}

void PxPlugin::OnMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result)
{
    const std::string& method = call.method;
    if (method == "getPlatformVersion") {
        result->success(PlatformVersion());
    } else if (method == "loadLibrary") {
        result->success(loadLibrary());
    } else if (method == "startProxy") {
        result->success(startProxy(call.arguments));
    } else if (method == "stopProxy") {
        // Without a bound core there is nothing to call.
        result->success(stop_proxy_fn != nullptr && stop_proxy_fn(0) != 0);
        endWatch.stopped();
    } else if (method == "isRunning") {
        result->success(is_running_fn != nullptr && is_running_fn(0) != 0);
    } else if (method == "waitForEnd") {
        // Not in the program's original contract: answers true once the core's engine ends by itself,
        // so that the program need not wait for its next isRunning; false after a stop, or at once
        // when the core cannot tell.
        if (watching)
            endWatch.wait(std::move(result));
        else
            result->success(false);
    } else if (method == "getLocalDns") {
        std::vector<std::string> servers;
        CollectDnsServers(servers);
        result->success(EncodableList(servers.begin(), servers.end()));
    } else {
        result->notImplemented();
    }
}

bool PxPlugin::loadLibrary()
{
    void* library = LoadCoreLibrary(coreLibrary);
    if (!library)
        return false;
    start_proxy_fn = reinterpret_cast<StartProxyFn>(FindExport(library, "start_proxy"));
    stop_proxy_fn = reinterpret_cast<StopProxyFn>(FindExport(library, "stop_proxy"));
    is_running_fn = reinterpret_cast<IsRunningFn>(FindExport(library, "is_running"));
    on_ended_fn = reinterpret_cast<OnEndedFn>(FindExport(library, "pxcore_on_ended"));
    off_ended_fn = reinterpret_cast<OnEndedFn>(FindExport(library, "pxcore_off_ended"));
    if (on_ended_fn && off_ended_fn && !watching) {
        on_ended_fn(&PxPlugin::coreEnded, this);
        watching = true;
    }
    return start_proxy_fn && stop_proxy_fn && is_running_fn;
}

std::string PxPlugin::startProxy(const EncodableValue& arguments)
{
    std::string path;
    if (const auto* map = arguments.getIf<EncodableMap>()) {
        const auto found = map->find("configPath");
        if (found != map->end())
            if (const auto* text = found->second.getIf<std::string>())
                path = *text;
    }
    if (!start_proxy_fn)
        return "UNAUTHORIZED";
    endWatch.stopped(); // an end told before belongs to an engine that is gone
    const int32_t code = start_proxy_fn(0, path.c_str());
    std::printf("%d\n", code);
    std::fflush(stdout);
    return code == 0 ? "OK" : "UNAUTHORIZED";
}

} // namespace px_plugin
