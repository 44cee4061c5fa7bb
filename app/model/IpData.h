#pragma once

#include "model/JsonFields.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// One bought IP as the service describes it. Every field is optional: a missing key, a null or a value
// of another type leaves it absent.
struct IpData
{
    std::optional<QString> account;
    std::optional<QString> addressStr;
    std::optional<QString> addressStrEnglish;
    std::optional<QString> addressStrTraditional;
    std::optional<QString> country;
    std::optional<QString> region;
    std::optional<qint64> cbiId;
    std::optional<QString> ip;
    std::optional<QString> password;
    std::optional<qint64> port;
    std::optional<qint64> type;

    static IpData fromJson(const QJsonObject& json);
    // All eleven keys in the order above, absent fields as null.
    JsonFields toJson() const;

    friend bool operator==(const IpData&, const IpData&) = default;
};
