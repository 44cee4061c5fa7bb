#pragma once

#include "QueryEncoding.h"
#include "model/JsonFields.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// One request as the stages see it before it is sent.
struct ApiRequest
{
    QByteArray method; // "GET" or "POST"
    QString path;      // begins with "/"
    QueryParams query;
    std::optional<JsonFields> body;
    QList<QPair<QByteArray, QByteArray>> headers;

    // The base URL, the path and, when there are parameters, "?" and the encoded query.
    QString url(const QString& baseUrl) const
    {
        return query.isEmpty() ? baseUrl + path : baseUrl + path + QLatin1Char('?') + encodeQuery(query);
    }
};
