#pragma once

#include "model/Regions.h"

#include <QList>

// One country with its regions.
struct RegionCity
{
    std::optional<QString> code;
    std::optional<QString> name;
    std::optional<QString> continent;
    std::optional<QList<Regions>> regions;

    // "regions" is made only when the key is present and not null.
    static RegionCity fromJson(const QJsonObject& json);
    // "code", "name", "continent" always (nulls included), "regions" only when present.
    JsonFields toJson() const;

    friend bool operator==(const RegionCity&, const RegionCity&) = default;
};
