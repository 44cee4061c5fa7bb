#include "PlatformLinux.h"

#include "../PxPlugin.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace px_plugin
{

std::string CoreLibraryName()
{
    return "libpxcore.so";
}

namespace
{
// The program's folder: the parent of the plug-in folder that holds this module. Found through the
// module's own address, because the loader's run-path search depends on who calls dlopen (an
// interposed dlopen, as under a sanitizer, searches the interposer's run path instead).
std::string programFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CoreLibraryName), &info) == 0 || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    for (int level = 0; level < 2; ++level) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return {};
        path.erase(slash);
    }
    return path;
}
} // namespace

// A bare file name is looked for beside the program first, then where the system loader looks.
void* LoadCoreLibrary(const std::string& name)
{
    const std::string folder = name.find('/') == std::string::npos ? programFolder() : std::string();
    void* library = folder.empty() ? nullptr : dlopen((folder + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        std::fprintf(stderr, "px_plugin: %s\n", dlerror());
    return library;
}

void* FindExport(void* library, const char* name)
{
    return dlsym(library, name);
}

std::string PlatformVersion()
{
    utsname system{};
    if (uname(&system) != 0)
        return "Linux ";
    return std::string("Linux ") + system.release;
}

void CollectDnsServers(std::vector<std::string>& servers, const std::string& resolverFile)
{
    std::ifstream file(resolverFile);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        if (!(words >> keyword >> address) || keyword != "nameserver")
            continue;
        std::printf("\t%s\n", address.c_str());
        servers.push_back(address);
    }
    std::fflush(stdout);
}

void CollectDnsServers(std::vector<std::string>& servers)
{
    CollectDnsServers(servers, "/etc/resolv.conf");
}

} // namespace px_plugin
