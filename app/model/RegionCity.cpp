/*
 * Reads and writes a country with its regions and their cities, nesting one type's conversion in
 * the other's.
 */
#include "RegionCity.h"

#include "JsonValues.h"

#include <QJsonArray>

using JsonValues::orNull;
using JsonValues::text;

Regions Regions::fromJson(const QJsonObject& json)
{
    // A missing or non-array "city" gives an empty list, not an absent one, so it is written back
    // as []. An element that is not a text becomes an empty string, keeping its place.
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
    // Missing or null leaves the regions absent; an empty array gives a present, empty list.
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
    // Absent regions drop the key altogether, unlike the fields above, which are written as null.
    if (regions) {
        QJsonArray list;
        for (const Regions& region : *regions)
            list.append(toJsonObject(region.toJson()));
        fields.append({QStringLiteral("regions"), list});
    }
    return fields;
}
