#pragma once

#include "model/JsonFields.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// One state/region with its cities.
struct Regions
{
    std::optional<QString> region;
    std::optional<QStringList> city;

    // "city" is an empty list when the key is missing or null.
    static Regions fromJson(const QJsonObject& json);
    JsonFields toJson() const;

    friend bool operator==(const Regions&, const Regions&) = default;
};
