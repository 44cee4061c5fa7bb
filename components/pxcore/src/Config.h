#pragma once

#include "Log.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxcore
{

struct Outbound
{
    enum class Kind
    {
        direct,
        socks,
    };

    Kind kind = Kind::direct;
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::string password;
    bool udpOverTcp = false;
};

// An IPv4 or IPv6 network: address bytes (IPv4 in the first four) and prefix length.
struct IpNetwork
{
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int prefix = 0;

    static std::optional<IpNetwork> parse(std::string_view text);
    // Whether an address in text form lies in this network; text that is no address never does.
    bool contains(std::string_view address) const;
};

struct Rule
{
    enum class Type
    {
        ipCidr,
        domainKeyword,
        final,
    };

    Type type = Type::final;
    IpNetwork network;
    std::string keyword; // lower case
    std::string outbound;
};

// The tunnel configuration file: sections [Env], [General], [Proxy] and [Rule].
struct Config
{
    std::map<std::string, std::string> env;
    LogLevel logLevel = LogLevel::error;
    std::string alwaysFakeIp;
    std::vector<std::string> dnsServers;
    std::string tun; // the virtual adapter line, kept as written
    std::map<std::string, Outbound> outbounds;
    std::vector<Rule> rules;

    const Outbound& upstream() const { return outbounds.at("Socks"); }

    // The outbound name for a requested host: the first rule that matches, FINAL included; the
    // upstream when no rule matches.
    const std::string& route(std::string_view host) const;
};

struct ParsedConfig
{
    std::optional<Config> config;
    std::string error;
};

ParsedConfig parseConfig(std::string_view text);
ParsedConfig loadConfig(const std::string& path);

} // namespace pxcore
