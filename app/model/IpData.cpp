/*
 * Maps a bought IP between JSON and optional fields, so that an absent value survives the round
 * trip as null.
 */
#include "IpData.h"

#include "JsonValues.h"

using JsonValues::integer;
using JsonValues::orNull;
using JsonValues::text;

IpData IpData::fromJson(const QJsonObject& json)
{
    // Filled by position: the calls must follow the struct's declaration order, since two swapped
    // texts would still compile. A port of 1080 is read, while 1080.5 or "1080" leaves it absent.
    return IpData{text(json, "account"), text(json, "addressStr"), text(json, "addressStrEnglish"),
                  text(json, "addressStrTraditional"), text(json, "country"), text(json, "region"),
                  integer(json, "cbiId"), text(json, "ip"), text(json, "password"), integer(json, "port"),
                  integer(json, "type")};
}

JsonFields IpData::toJson() const
{
    return JsonFields{{"account", orNull(account)},
                       {"addressStr", orNull(addressStr)},
                       {"addressStrEnglish", orNull(addressStrEnglish)},
                       {"addressStrTraditional", orNull(addressStrTraditional)},
                       {"country", orNull(country)},
                       {"region", orNull(region)},
                       {"cbiId", orNull(cbiId)},
                       {"ip", orNull(ip)},
                       {"password", orNull(password)},
                       {"port", orNull(port)},
                       {"type", orNull(type)}};
}
