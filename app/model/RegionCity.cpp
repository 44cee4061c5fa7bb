#include "RegionCity.h"

#include <QJsonArray>

namespace
{

std::optional<QString> text(const QJsonObject& json, const char* key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

QJsonValue orNull(const std::optional<QString>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonObject objectOf(const JsonFields& fields)
{
    QJsonObject object;
    for (const auto& [key, value] : fields)
        object.insert(key, value);
    return object;
}

} // namespace

Regions Regions::fromJson(const QJsonObject& json)
{
    QStringList cities;
    for (const QJsonValue& city : json.value(QLatin1String("city")).toArray())
        cities.append(city.toString());
    return Regions{text(json, "region"), cities};
}

JsonFields Regions::toJson() const
{
    return JsonFields{{QStringLiteral("region"), orNull(region)},
                      {QStringLiteral("city"), city ? QJsonValue(QJsonArray::fromStringList(*city))
                                                    : QJsonValue(QJsonValue::Null)}};
}

RegionCity RegionCity::fromJson(const QJsonObject& json)
{
    RegionCity country{text(json, "code"), text(json, "name"), text(json, "continent"), std::nullopt};
    const QJsonValue regions = json.value(QLatin1String("regions"));
    if (!regions.isUndefined() && !regions.isNull()) {
        QList<Regions> list;
        for (const QJsonValue& element : regions.toArray())
            list.append(Regions::fromJson(element.toObject()));
        country.regions = list;
    }
    return country;
}

JsonFields RegionCity::toJson() const
{
    JsonFields fields{{QStringLiteral("code"), orNull(code)},
                      {QStringLiteral("name"), orNull(name)},
                      {QStringLiteral("continent"), orNull(continent)}};
    if (regions) {
        QJsonArray list;
        for (const Regions& region : *regions)
            list.append(objectOf(region.toJson()));
        fields.append({QStringLiteral("regions"), list});
    }
    return fields;
}
