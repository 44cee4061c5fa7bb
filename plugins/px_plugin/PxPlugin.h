#pragma once

#include "netvane_host/EndWatch.h"
#include "netvane_host/MethodChannel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace px_plugin
{

// The proxy core's exports as this plug-in calls them.
using StartProxyFn = int32_t (*)(int64_t id, const char* configPath);
using StopProxyFn = int32_t (*)(int64_t id);
using IsRunningFn = int32_t (*)(int64_t id);
using EndedFn = void (*)(void* context, int32_t listed);
using OnEndedFn = void (*)(EndedFn callback, void* context);

// The tunnel plug-in: answers the "px_plugin" channel, binds the proxy core library and drives it.
class PxPlugin
{
public:
    // Installs the handler on the registrar's messenger and hands the plug-in object to the registrar.
    // The core library is looked up by `coreLibrary` (the platform's file name unless a test says otherwise).
    static void Register(NvRegistrar* registrar, const std::string& coreLibrary);

    explicit PxPlugin(std::string coreLibrary);
    virtual ~PxPlugin();

    void OnMethodCall(const netvane::host::MethodCall& call, std::unique_ptr<netvane::host::MethodResult> result);

    StartProxyFn start_proxy_fn = nullptr;
    StopProxyFn stop_proxy_fn = nullptr;
    IsRunningFn is_running_fn = nullptr;
    // Optional: a core without them is asked with isRunning only.
    OnEndedFn on_ended_fn = nullptr;
    OnEndedFn off_ended_fn = nullptr;

private:
    bool loadLibrary();
    std::string startProxy(const netvane::host::EncodableValue& arguments);
    // From the core's thread: its engine (started by start_proxy) ended by itself.
    static void coreEnded(void* context, int32_t listed);

    std::string coreLibrary;
    netvane::host::EndWatch endWatch;
    bool watching = false;
};

// What each platform provides (linux/ and windows/).
std::string CoreLibraryName();
// Loads a shared library through the system loader; null when it cannot. Never unloaded.
void* LoadCoreLibrary(const std::string& name);
void* FindExport(void* library, const char* name);
// "Windows " + "10+", "8", "7" or nothing; "Linux " + the kernel release.
std::string PlatformVersion();
// Appends the machine's DNS servers in the system's order, printing each as "\t<address>\n".
void CollectDnsServers(std::vector<std::string>& servers);

} // namespace px_plugin
