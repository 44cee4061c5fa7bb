// The tunnel plug-in and the proxy core on Windows, driven the way the program drives them: this
// program sits where the program would (ffi.dll beside it, the plug-in in plugins\), loads the module
// through the host's C API and calls the "px_plugin" channel. The upstream is microsocks on
// 127.0.0.1, started by with_microsocks.sh (NETVANE_TEST_SOCKS_PORT, _USER, _PASSWORD).
//
// "--call <method>..." makes this program a child that loads the plug-in beside itself, calls each
// method without arguments and prints "reply <method>: <reply>" lines: a copy of it in another folder
// (without ffi.dll, or under another reported Windows version) is how those cases are tried.
#include "MiniHost.h"
#include "PxPlugin.h"
#include "Sockets.h"
#include "WindowsTest.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace netvane::host;
using namespace wintest;
namespace fs = std::filesystem;

namespace
{

const char* const registrationExport = "PxPluginCApiRegisterWithRegistrar";

fs::path programFolder()
{
    return programPath().parent_path();
}

fs::path pluginModule(const fs::path& folder)
{
    return folder / "plugins" / "px_plugin_plugin.dll";
}

fs::path scratch()
{
    return fs::temp_directory_path() / ("netvane-px-" + std::to_string(GetCurrentProcessId()));
}

std::string narrow(const std::wstring& wide)
{
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr, nullptr);
    return text;
}

std::string describe(const MethodReply& reply)
{
    if (!reply.succeeded())
        return reply.describe();
    if (const auto* text = reply.value.getIf<std::string>())
        return *text;
    if (const auto* flag = reply.value.getIf<bool>())
        return *flag ? "true" : "false";
    if (const auto* list = reply.value.getIf<EncodableList>()) {
        std::string joined = "[";
        for (const auto& item : *list)
            joined += (joined.size() > 1 ? "," : "") + (item.getIf<std::string>() ? *item.getIf<std::string>() : "?");
        return joined + "]";
    }
    return "(other value)";
}

// The real plug-in module, registered on a host of its own (a new plug-in object, entry points empty).
struct Served
{
    Served() { CHECK(host.loadPlugin(pluginModule(programFolder()), registrationExport)); }

    MethodReply call(const std::string& method, const EncodableValue& arguments = {})
    {
        return host.call("px_plugin", method, arguments);
    }

    std::string callPrinting(const std::string& method, const EncodableValue& arguments, std::string* printed)
    {
        StdoutCapture capture(scratch() / "stdout.txt");
        const MethodReply reply = call(method, arguments);
        *printed = capture.finish();
        return describe(reply);
    }

    MiniHost host;
};

// A plug-in object on a test core, served on the program's registrar so the test can see its entry points.
struct ServedOnCore
{
    explicit ServedOnCore(const fs::path& core) : plugin(narrow(core.wstring()))
    {
        MethodChannel(host.programRegistrar(), "px_plugin")
            .setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
                plugin.OnMethodCall(call, std::move(result));
            });
    }

    MiniHost host;
    px_plugin::PxPlugin plugin;
};

template <class Fn> Fn coreExport(const char* module, const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), name)));
}

// Stops the real core at the end of a case, whatever happened in it.
struct StopCoreAtEnd
{
    ~StopCoreAtEnd()
    {
        if (const auto stop = coreExport<int32_t (*)(int64_t)>("ffi.dll", "stop_proxy"))
            stop(0);
    }
};

int32_t listenPort()
{
    const auto port = coreExport<int32_t (*)()>("ffi.dll", "pxcore_listen_port");
    return port ? port() : 0;
}

struct Upstream
{
    std::string port = environment("NETVANE_TEST_SOCKS_PORT");
    std::string user = environment("NETVANE_TEST_SOCKS_USER");
    std::string password = environment("NETVANE_TEST_SOCKS_PASSWORD");
};

// A tunnel configuration file through microsocks, at a path given as UTF-8 text; returns that path.
std::string writeConfig(const fs::path& file, const std::string& password)
{
    const Upstream upstream;
    CHECK(!upstream.port.empty());
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "[Env]\nDATAGRAM_BUFFER_SIZE=4\n[General]\nloglevel = error\nalways-fake-ip = *\n"
           "dns-server=223.5.5.5,223.6.6.6\ntun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n"
           "[Proxy]\nDirect = direct\nSocks = socks,127.0.0.1,"
        << upstream.port << ",username = " << upstream.user << ",password = " << password
        << ",udp-over-tcp = true\n[Rule]\nFINAL, Socks\n";
    out.close();
    CHECK(out.good());
    return narrow(file.wstring());
}

std::string goodConfig()
{
    return writeConfig(scratch() / "config.conf", Upstream().password);
}

EncodableValue configArgument(const std::string& path)
{
    return EncodableMap{{"configPath", path}};
}

// A copy of this program and the plug-in module in a folder of their own (no ffi.dll there).
fs::path copyProgram(const fs::path& folder, const std::string& name)
{
    fs::create_directories(folder / "plugins");
    const fs::path copy = folder / name;
    fs::copy_file(programPath(), copy, fs::copy_options::overwrite_existing);
    fs::copy_file(pluginModule(programFolder()), pluginModule(folder), fs::copy_options::overwrite_existing);
    return copy;
}

std::string runChild(const fs::path& program, const std::wstring& methods)
{
    DWORD exitCode = 1;
    std::string output = runProgram(program, L"--call " + methods, &exitCode);
    CHECK_EQ(exitCode, DWORD(0));
    // The child's standard output is in text mode.
    std::erase(output, '\r');
    return output;
}

// Wine reports the Windows version that a program's settings name; a new name per copy, so each
// copy gets its own.
void setWineVersion(const std::string& program, const std::string& version)
{
    const std::wstring key = L"Software\\Wine\\AppDefaults\\" + widen(program);
    HKEY handle = nullptr;
    CHECK(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) ==
          ERROR_SUCCESS);
    const std::wstring value = widen(version);
    RegSetValueExW(handle,
                   L"Version",
                   0,
                   REG_SZ,
                   reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
}

// The IPv4 nameservers of the resolver file that Wine reads for the system's DNS servers.
std::vector<std::string> hostResolvers()
{
    std::ifstream file("Z:\\etc\\resolv.conf");
    std::vector<std::string> servers;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        in_addr parsed{};
        if (words >> keyword >> address && keyword == "nameserver" && inet_pton(AF_INET, address.c_str(), &parsed) == 1)
            servers.push_back(address);
    }
    return servers;
}

void dispatchByExactName()
{
    struct Row
    {
        const char* method;
        const char* kind;
    };
    const Row rows[] = {
        {"getPlatformVersion", "text"},
        {"loadLibrary", "bool"},
        {"startProxy", "text"},
        {"stopProxy", "bool"},
        {"isRunning", "bool"},
        {"getLocalDns", "list"},
        {"LoadLibrary", "none"},
        {"startproxy", "none"},
        {"getLocalDNS", "none"},
        {"connect", "none"},
    };
    StopCoreAtEnd stop;
    Served served;
    StdoutCapture quiet(scratch() / "stdout.txt");
    for (const Row& row : rows) {
        const MethodReply reply =
            served.call(row.method, configArgument(narrow((scratch() / "absent.conf").wstring())));
        const std::string kind = reply.kind == MethodReply::Kind::notImplemented ? "none"
                                 : reply.value.getIf<std::string>()              ? "text"
                                 : reply.value.getIf<bool>()                     ? "bool"
                                 : reply.value.getIf<EncodableList>()            ? "list"
                                                                                 : describe(reply);
        CHECK_EQ(row.method + std::string(": ") + kind, row.method + std::string(": ") + row.kind);
    }
}

void platformVersionIsTheReportedOne()
{
    Served served;
    const std::string version = describe(served.call("getPlatformVersion"));
    CHECK(version.rfind("Windows ", 0) == 0);
    if (!underWine())
        return;
    const std::pair<const char*, const char*> rows[] = {
        {"win10", "Windows 10+"},
        {"win81", "Windows 8"},
        {"win8", "Windows 8"},
        {"win7", "Windows 7"},
        {"vista", "Windows "},
    };
    for (const auto& [wineVersion, expected] : rows) {
        const std::string name = std::string("version_") + wineVersion + ".exe";
        setWineVersion(name, wineVersion);
        const std::string output = runChild(copyProgram(scratch() / "versions", name), L"getPlatformVersion");
        CHECK_EQ(output, std::string("reply getPlatformVersion: ") + expected + "\n");
    }
}

void localDnsInTheSystemsOrder()
{
    Served served;
    std::string printed;
    const MethodReply reply = [&] {
        StdoutCapture capture(scratch() / "stdout.txt");
        const MethodReply answer = served.call("getLocalDns");
        printed = capture.finish();
        return answer;
    }();
    const auto* list = reply.value.getIf<EncodableList>();
    CHECK(list != nullptr);
    CHECK(!list->empty()); // the head entry is always there
    std::vector<std::string> servers;
    std::string expectedPrint;
    for (const auto& item : *list) {
        CHECK(item.getIf<std::string>() != nullptr);
        servers.push_back(*item.getIf<std::string>());
        expectedPrint += "\t" + servers.back() + "\n";
    }
    CHECK_EQ(printed, expectedPrint);
    const std::vector<std::string> resolvers = hostResolvers();
    if (underWine() && !resolvers.empty())
        CHECK_EQ(describe(reply), describe(MethodReply::success(EncodableList(resolvers.begin(), resolvers.end()))));
}

void loadLibraryNeedsTheCoreBesideTheProgram()
{
    Served served;
    CHECK_EQ(describe(served.call("loadLibrary")), "true");
    CHECK_EQ(describe(served.call("loadLibrary")), "true");
    CHECK_EQ(describe(served.call("isRunning")), "false");

    const std::string output = runChild(copyProgram(scratch() / "bare", "bare.exe"), L"loadLibrary isRunning");
    CHECK_EQ(output, std::string("reply loadLibrary: false\nreply isRunning: false\n"));
}

void startProxyAnswersByTheCoresCode()
{
    StopCoreAtEnd stop;
    Served served;
    CHECK_EQ(describe(served.call("loadLibrary")), "true");
    {
        // The file's tun line asks for the capture, which needs the virtual adapter: refused, nothing
        // runs, rather than a relay on loopback that no program uses while the program says connected.
        _putenv("PXCORE_CAPTURE=");
        std::string printed;
        const std::string reply = served.callPrinting("startProxy", configArgument(goodConfig()), &printed);
        _putenv("PXCORE_CAPTURE=off");
        CHECK_EQ(reply + " " + printed, "UNAUTHORIZED 6\n");
        CHECK_EQ(describe(served.call("isRunning")), "false");
    }
    const std::string nonAscii = writeConfig(scratch() / widen("网络 Ünïcødé") / "config.conf", Upstream().password);
    struct Row
    {
        const char* what;
        std::string path;
        const char* reply;
        const char* printed;
    };
    const Row rows[] = {
        {"missing file", narrow((scratch() / "absent.conf").wstring()), "UNAUTHORIZED", "1\n"},
        {"refused credentials", writeConfig(scratch() / "wrong.conf", "wrong"), "UNAUTHORIZED", "3\n"},
        {"success", goodConfig(), "OK", "0\n"},
        {"already running", goodConfig(), "UNAUTHORIZED", "4\n"},
    };
    for (const Row& row : rows) {
        std::string printed;
        const std::string reply = served.callPrinting("startProxy", configArgument(row.path), &printed);
        CHECK_EQ(std::string(row.what) + ": " + reply + " " + printed,
                 std::string(row.what) + ": " + row.reply + " " + row.printed);
    }
    CHECK_EQ(describe(served.call("isRunning")), "true");
    CHECK_EQ(describe(served.call("stopProxy")), "true");
    CHECK_EQ(describe(served.call("isRunning")), "false");
    CHECK_EQ(describe(served.call("stopProxy")), "false");

    // The per-user folders that the configuration lives in are not ASCII for many users.
    std::string printed;
    CHECK_EQ(served.callPrinting("startProxy", configArgument(nonAscii), &printed) + " " + printed, "OK 0\n");
    CHECK_EQ(describe(served.call("stopProxy")), "true");
}

void relaysThroughTheUpstreamAndStopFreesThePort()
{
    StopCoreAtEnd stop;
    Served served;
    Destination destination;
    CHECK_EQ(describe(served.call("loadLibrary")), "true");
    std::string printed;
    CHECK_EQ(served.callPrinting("startProxy", configArgument(goodConfig()), &printed), "OK");
    const auto port = static_cast<uint16_t>(listenPort());
    CHECK(port != 0);
    {
        Socket relayed;
        CHECK_EQ(socksConnect(relayed, port, destination.port), 0);
        const size_t size = 1024 * 1024 + 17;
        CHECK(relayed.sendAll("GET " + std::to_string(size) + "\n"));
        CHECK(relayed.receive(size) == pattern(size));
        // microsocks connects from 127.0.0.2: the bytes went through the upstream.
        CHECK_EQ(destination.peers().back(), "127.0.0.2");
    }
    CHECK_EQ(describe(served.call("stopProxy")), "true");
    Socket again;
    CHECK(again.listenOn(port));
}

void aPortInUseIsAListenError()
{
    StopCoreAtEnd stop;
    Served served;
    CHECK_EQ(describe(served.call("loadLibrary")), "true");
    Socket occupied;
    CHECK(occupied.listenOn(0));
    _putenv(("PXCORE_LISTEN=127.0.0.1:" + std::to_string(occupied.localPort())).c_str());
    std::string printed;
    const std::string reply = served.callPrinting("startProxy", configArgument(goodConfig()), &printed);
    _putenv("PXCORE_LISTEN=127.0.0.1:0");
    CHECK_EQ(reply + " " + printed, "UNAUTHORIZED 5\n");
}

void testCoresWithMissingExports()
{
    const fs::path cores = programFolder().parent_path() / "tests" / "cores";
    {
        ServedOnCore served(cores / "libtestcore_partial.dll");
        CHECK_EQ(describe(served.host.call("px_plugin", "loadLibrary")), "false");
        CHECK(served.plugin.start_proxy_fn != nullptr);
        CHECK(served.plugin.stop_proxy_fn != nullptr);
        CHECK(served.plugin.is_running_fn == nullptr);
        CHECK_EQ(describe(served.host.call("px_plugin", "isRunning")), "false");
    }
    {
        ServedOnCore served(cores / "absent.dll");
        CHECK_EQ(describe(served.host.call("px_plugin", "loadLibrary")), "false");
        CHECK(!served.plugin.start_proxy_fn && !served.plugin.stop_proxy_fn && !served.plugin.is_running_fn);
    }
    {
        // The path reaches the core as the UTF-8 bytes the program sent.
        ServedOnCore served(cores / "libtestcore.dll");
        CHECK_EQ(describe(served.host.call("px_plugin", "loadLibrary")), "true");
        const auto lastPath = coreExport<const char* (*)()>("libtestcore.dll", "testcore_last_path");
        StdoutCapture quiet(scratch() / "stdout.txt");
        const std::string path = "C:\\Users\\用户\\AppData\\config.conf";
        CHECK_EQ(describe(served.host.call("px_plugin", "startProxy", configArgument(path))), "OK");
        CHECK_EQ(std::string(lastPath()), path);
        CHECK_EQ(describe(served.host.call("px_plugin", "startProxy", EncodableMap{{"other", "x"}})), "OK");
        CHECK_EQ(std::string(lastPath()), "");
    }
}

// Child mode: the plug-in beside this program, one call per method named.
int callMethods(int argc, wchar_t** argv)
{
    MiniHost host;
    if (!host.loadPlugin(pluginModule(programFolder()), registrationExport))
        return 2;
    for (int i = 2; i < argc; ++i) {
        const std::string method = narrow(argv[i]);
        const std::string reply = describe(host.call("px_plugin", method));
        std::printf("reply %s: %s\n", method.c_str(), reply.c_str());
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc >= 2 && std::wstring(argv[1]) == L"--call")
        return callMethods(argc, argv);

    WSADATA winsock{};
    WSAStartup(MAKEWORD(2, 2), &winsock);
    _putenv("PXCORE_LISTEN=127.0.0.1:0");
    // This platform's core has no capture yet: the tests drive its loopback relay, as the Linux tests
    // outside a network of their own do (a file that asks for the capture is refused: checked first).
    _putenv("PXCORE_CAPTURE=off");
    fs::create_directories(scratch());
    const int result = run({
        {"dispatch by exact name", dispatchByExactName},
        {"getPlatformVersion is the version the system reports", platformVersionIsTheReportedOne},
        {"getLocalDns lists the system's servers in order and prints each", localDnsInTheSystemsOrder},
        {"loadLibrary needs ffi.dll beside the program", loadLibraryNeedsTheCoreBesideTheProgram},
        {"startProxy answers by the core's code", startProxyAnswersByTheCoresCode},
        {"the engine relays through the upstream; stopProxy frees the port",
         relaysThroughTheUpstreamAndStopFreesThePort},
        {"a port that another socket listens on is a listen error", aPortInUseIsAListenError},
        {"test cores with missing exports", testCoresWithMissingExports},
    });
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    WSACleanup();
    return result;
}
