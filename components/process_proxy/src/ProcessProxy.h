#pragma once

#include "netvane_host/MethodChannel.h"

#include <memory>
#include <set>
#include <string>

namespace px_process
{

// The process-proxy component: answers "px_process_plugin". It keeps the table of proxied process names
// and their upstream; sending those processes' traffic through the upstream is not done on Linux yet.
class ProcessProxy
{
public:
    static constexpr auto channelName = "px_process_plugin";
    static constexpr auto version = "1.0.0";

    static void Register(NvRegistrar* registrar);

    void OnMethodCall(const netvane::host::MethodCall& call, std::unique_ptr<netvane::host::MethodResult> result);

    struct Upstream
    {
        std::string host;
        int port = 0;
        std::string user;
        std::string password;
    };

    const std::set<std::string>& processes() const { return proxied; }
    const Upstream& upstream() const { return current; }
    bool udpSwitch() const { return udp; }

private:
    void checkSocks5(const netvane::host::EncodableMap& arguments, std::unique_ptr<netvane::host::MethodResult> result);
    void setProxyInfo(const netvane::host::EncodableMap& arguments, netvane::host::MethodResult& result);
    void stopProxy(const netvane::host::EncodableMap& arguments, netvane::host::MethodResult& result);

    std::set<std::string> proxied;
    Upstream current;
    bool udp = false;
};

} // namespace px_process
