// The tunnel plug-in's Windows system calls.
#include "../PxPlugin.h"

#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>

namespace px_plugin
{

namespace
{

// Whether the system reports at least this version and service pack.
bool IsWindowsAtLeast(WORD major, WORD minor, WORD servicePackMajor)
{
    // The service pack is a separate field that is compared only when major and minor are equal,
    // so all three fields are filled before the call.
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    version.dwMajorVersion = major;
    version.dwMinorVersion = minor;
    version.wServicePackMajor = servicePackMajor;
    DWORDLONG mask = 0;
    // Windows compares these fields as one version, major first: 10.0 passes a test for 6.1
    // although its minor number 0 is below 1.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

} // namespace

std::string CoreLibraryName()
{
    return "ffi.dll";
}

void* LoadCoreLibrary(const std::string& name)
{
    // A length of -1 makes the call count the terminating null too, so "ffi.dll" gives 8, and 0
    // means the conversion failed.
    const int length = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (length <= 0)
        return nullptr;
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), length);
    return LoadLibraryW(wide.c_str());
}

void* FindExport(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string PlatformVersion()
{
    std::string version = "Windows ";
    // Newest first, because a later system also passes the tests for earlier ones. Version 6.3
    // fails 10.0 and passes 6.2, so it gives "8"; anything below 6.1 leaves the text at "Windows
    // ".
    if (IsWindowsAtLeast(10, 0, 0))
        version += "10+";
    else if (IsWindowsAtLeast(6, 2, 0))
        version += "8";
    else if (IsWindowsAtLeast(6, 1, 0))
        version += "7";
    return version;
}

void CollectDnsServers(std::vector<std::string>& servers)
{
    ULONG size = sizeof(FIXED_INFO);
    auto* info = static_cast<FIXED_INFO*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (info == nullptr) {
        std::printf("Error allocating memory needed to call GetNetworkParams\n");
        return;
    }
    // The first call mainly finds the size: when the buffer is too small, it stores the needed
    // byte count in size, and the buffer is allocated anew with it.
    if (GetNetworkParams(info, &size) == ERROR_BUFFER_OVERFLOW) {
        HeapFree(GetProcessHeap(), 0, info);
        info = static_cast<FIXED_INFO*>(HeapAlloc(GetProcessHeap(), 0, size));
        if (info == nullptr) {
            std::printf("Error allocating memory needed to call GetNetworkParams\n");
            return;
        }
    }
    const DWORD result = GetNetworkParams(info, &size);
    if (result != NO_ERROR) {
        std::printf("GetNetworkParams failed with error: %d\n", static_cast<int>(result));
        HeapFree(GetProcessHeap(), 0, info);
        return;
    }
    // The first entry lies inside the structure and the others are linked through Next within the
    // same allocation, so the buffer is freed only after the loop has copied the strings.
    for (IP_ADDR_STRING* server = &info->DnsServerList; server != nullptr; server = server->Next) {
        std::printf("\t%s\n", server->IpAddress.String);
        servers.emplace_back(server->IpAddress.String);
    }
    HeapFree(GetProcessHeap(), 0, info);
}

} // namespace px_plugin
