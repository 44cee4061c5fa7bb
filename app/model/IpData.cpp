#include "IpData.h"

#include <cmath>

namespace
{

std::optional<QString> text(const QJsonObject& json, const char* key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

std::optional<qint64> integer(const QJsonObject& json, const char* key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    const double number = value.toDouble();
    if (!value.isDouble() || !std::isfinite(number) || std::trunc(number) != number)
        return std::nullopt;
    return static_cast<qint64>(number);
}

template <class T>
QJsonValue orNull(const std::optional<T>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

} // namespace

IpData IpData::fromJson(const QJsonObject& json)
{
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
