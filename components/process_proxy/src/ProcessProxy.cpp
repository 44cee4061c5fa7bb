#include "ProcessProxy.h"

#include "DesktopEntries.h"
#include "IconWriter.h"
#include "Socks5Check.h"

#include <cstdio>
#include <optional>
#include <sstream>

namespace px_process
{

using netvane::host::EncodableList;
using netvane::host::EncodableMap;
using netvane::host::EncodableValue;
using netvane::host::MethodCall;
using netvane::host::MethodChannel;
using netvane::host::MethodResult;
using netvane::host::PluginRegistrar;

namespace
{

// Reads typed arguments; the first missing or mistyped one is remembered.
class Arguments
{
public:
    explicit Arguments(const EncodableMap& map) : map(map) {}

    std::string text(const char* key)
    {
        const auto found = map.find(key);
        const auto* value = found == map.end() ? nullptr : found->second.getIf<std::string>();
        if (!value)
            miss(key, "text");
        return value ? *value : std::string();
    }

    int64_t integer(const char* key)
    {
        const auto found = map.find(key);
        if (found != map.end()) {
            if (const auto* small = found->second.getIf<int32_t>())
                return *small;
            if (const auto* large = found->second.getIf<int64_t>())
                return *large;
        }
        miss(key, "integer");
        return 0;
    }

    bool flag(const char* key)
    {
        const auto found = map.find(key);
        const auto* value = found == map.end() ? nullptr : found->second.getIf<bool>();
        if (!value)
            miss(key, "boolean");
        return value && *value;
    }

    const std::optional<std::string>& problem() const { return fault; }

private:
    void miss(const char* key, const char* type)
    {
        if (!fault)
            fault = std::string("argument \"") + key + "\" must be " + type;
    }

    const EncodableMap& map;
    std::optional<std::string> fault;
};

bool validName(const std::string& name)
{
    return !name.empty() && name.size() <= 255 && name.find_first_of("/\\,") == std::string::npos && name != "." &&
           name != "..";
}

std::set<std::string> splitNames(const std::string& joined)
{
    std::set<std::string> names;
    std::stringstream stream(joined);
    std::string name;
    while (std::getline(stream, name, ','))
        names.insert(name);
    return names;
}

void say(const std::string& line)
{
    std::printf("px_process: %s\n", line.c_str());
    std::fflush(stdout);
}

const EncodableMap& mapOf(const EncodableValue& value)
{
    static const EncodableMap empty;
    const auto* map = value.getIf<EncodableMap>();
    return map ? *map : empty;
}

} // namespace

void ProcessProxy::Register(NvRegistrar* registrar)
{
    MethodChannel channel(registrar, channelName);
    auto plugin = std::make_unique<ProcessProxy>();
    ProcessProxy* handler = plugin.get();
    channel.setMethodCallHandler([handler](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        handler->OnMethodCall(call, std::move(result));
    });
    PluginRegistrar(registrar).addPlugin(std::move(plugin));
}

void ProcessProxy::OnMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result)
{
    const std::string& method = call.method;
    const EncodableMap& arguments = mapOf(call.arguments);
    if (method == "loadLibrary") {
        result->success(std::string("netvane process proxy ") + version + " (Linux: process table only)");
    } else if (method == "checkSocks5") {
        checkSocks5(arguments, std::move(result));
    } else if (method == "setProxyInfo") {
        setProxyInfo(arguments, *result);
    } else if (method == "stopProxy") {
        stopProxy(arguments, *result);
    } else if (method == "udpProxyDataSwitch") {
        Arguments read(arguments);
        const bool on = read.flag("switch");
        if (read.problem())
            return result->error("bad-arguments", *read.problem());
        udp = on;
        result->success(true);
    } else if (method == "listProcesses") {
        // Not one of the program's calls: lets tests and diagnostics read the table.
        EncodableList names;
        for (const std::string& name : proxied)
            names.emplace_back(name);
        result->success(EncodableValue(std::move(names)));
    } else if (method == "getRealPath") {
        Arguments read(arguments);
        const std::string path = read.text("linkFilePath");
        if (read.problem())
            return result->error("bad-arguments", *read.problem());
        result->success(realPath(QString::fromStdString(path)).toStdString());
    } else if (method == "saveWinIcon") {
        Arguments read(arguments);
        const std::string source = read.text("iconFilePath");
        const std::string target = read.text("imgFilePath");
        if (read.problem())
            return result->error("bad-arguments", *read.problem());
        result->success(static_cast<int32_t>(saveIcon(QString::fromStdString(source), QString::fromStdString(target))));
    } else {
        result->notImplemented();
    }
}

void ProcessProxy::checkSocks5(const EncodableMap& arguments, std::unique_ptr<MethodResult> result)
{
    Arguments read(arguments);
    const std::string host = read.text("host");
    const int64_t port = read.integer("port");
    const std::string user = read.text("user");
    const std::string password = read.text("pwd");
    if (read.problem())
        return result->error("bad-arguments", *read.problem());
    if (port < 1 || port > 65535 || host.empty())
        return result->success(std::string("check failed"));
    // The reply waits for the check; the channel's caller awaits it without blocking anyone.
    std::shared_ptr<MethodResult> pending(std::move(result));
    Socks5Check::start(QString::fromStdString(host), static_cast<quint16>(port), QString::fromStdString(user),
                       QString::fromStdString(password), [pending](bool usable) {
                           pending->success(std::string(usable ? "check success" : "check failed"));
                       });
}

void ProcessProxy::setProxyInfo(const EncodableMap& arguments, MethodResult& result)
{
    Arguments read(arguments);
    const int64_t mode = read.integer("prxMode");
    read.integer("dnsProxyMode");
    read.text("dnsIp");
    read.integer("dnsPort");
    const std::string names = read.text("pNames");
    read.integer("pid");
    Upstream upstream{read.text("host"), static_cast<int>(read.integer("port")), read.text("user"), read.text("pwd")};
    if (read.problem())
        return result.error("bad-arguments", *read.problem());
    const std::set<std::string> added = splitNames(names);
    const bool valid = mode == 1 && !upstream.host.empty() && upstream.port >= 1 && upstream.port <= 65535 &&
                       !added.empty() &&
                       std::all_of(added.begin(), added.end(), [](const std::string& name) { return validName(name); });
    if (!valid) {
        say("setProxyInfo refused: mode 1, a host, a port from 1 to 65535 and process names without separators are needed");
        return result.success(false);
    }
    current = upstream;
    proxied.insert(added.begin(), added.end());
    say("would route " + names + " through " + upstream.host + ":" + std::to_string(upstream.port) +
        " (per-process routing is not done on Linux yet)");
    result.success(true);
}

void ProcessProxy::stopProxy(const EncodableMap& arguments, MethodResult& result)
{
    Arguments read(arguments);
    const int64_t mode = read.integer("mode");
    const std::string name = read.text("p");
    if (read.problem())
        return result.error("bad-arguments", *read.problem());
    if (mode != 1 || (name != "0" && !validName(name)))
        return result.success(false);
    if (name == "0")
        proxied.clear();
    else
        proxied.erase(name);
    result.success(true);
}

} // namespace px_process
