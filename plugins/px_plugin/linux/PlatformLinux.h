#pragma once

#include <string>
#include <vector>

namespace px_plugin
{

// The nameserver addresses of a resolver file, in file order (comments and other lines skipped).
void CollectDnsServers(std::vector<std::string>& servers, const std::string& resolverFile);

} // namespace px_plugin
