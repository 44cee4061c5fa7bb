#pragma once

#include "ApiRequest.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// The logging stage: each request and each 2xx answer at the debug level, credentials masked.
class LogInterceptor
{
public:
    static constexpr auto mask = "******";

    static void onRequest(const ApiRequest& request, const QString& url);
    static void onResponse(const QString& url, const QByteArray& body);

    // The value with every credential field masked, at any depth.
    static QJsonValue masked(const QJsonValue& value);
};
