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

// dlopen with a bare name searches this module's run path ($ORIGIN/.., the program's folder) among
// the system loader's usual places.
void* LoadCoreLibrary(const std::string& name)
{
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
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
