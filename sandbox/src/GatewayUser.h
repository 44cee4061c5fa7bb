#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sandbox
{

// The dynamic-residential gateway's user name: segments "key-value" joined by "-", in the order
// customer, country, region, city, session, time, tl; each optional but customer.
struct GatewayUser
{
    std::string customer;
    std::optional<std::string> country;
    std::optional<std::string> region;
    std::optional<std::string> city;
    std::optional<std::string> session;
    std::optional<std::string> time;
    std::optional<std::string> tl;
};

// Values may themselves hold "-" (a region such as "Baden-Wurttemberg"): a value runs up to the next
// word that is a later key. Keys out of order, repeated or with an empty value make the name invalid.
std::optional<GatewayUser> parseGatewayUser(std::string_view name);

} // namespace sandbox
