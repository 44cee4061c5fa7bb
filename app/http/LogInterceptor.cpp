/*
 * Writes requests and answers to the debug log, replacing credentials in JSON fields and the
 * Cookie header with a fixed mask. Request fields are masked one by one and printed in the
 * sender's order; an answer is parsed, masked as a whole and printed as compact JSON. Both paths
 * share one list of secret keys and build masked copies, so the data being sent or handled keeps
 * its real values.
 */
#include "LogInterceptor.h"

#include "base/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace
{

// "authPassword" (a sub-account's proxy password) is as secret as the others.
bool isSecret(const QString& key)
{
    // The match is exact and case-sensitive, so a new credential field is masked once its JSON
    // spelling is listed here.
    static const QStringList secrets{QStringLiteral("password"), QStringLiteral("newPwd"),
                                     QStringLiteral("newPwdConfirm"), QStringLiteral("token"),
                                     QStringLiteral("authPassword")};
    return secrets.contains(key);
}

QString text(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value.toVariant().toString();
}

} // namespace

QJsonValue LogInterceptor::masked(const QJsonValue& value)
{
    // Array elements have no key of their own, so each is searched for secret fields inside it:
    // [{"token":"x"}] becomes [{"token":"******"}].
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue& element : value.toArray())
            array.append(masked(element));
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    // A secret key hides its value whatever the type, nested objects included; other values are
    // searched further down.
    for (auto it = object.begin(); it != object.end(); ++it)
        it.value() = isSecret(it.key()) ? QJsonValue(QLatin1String(mask)) : masked(it.value());
    return object;
}

void LogInterceptor::onRequest(const ApiRequest& request, const QString& url)
{
    const Log& writer = log();
    writer.debug(QStringLiteral("*** Request ***"));
    writer.debug(request.method + ' ' + url);
    writer.debug(QStringLiteral("headers:"));
    for (const auto& [name, value] : request.headers) {
        // Header names ignore case in HTTP, so "cookie" is caught too.
        const bool cookie = name.compare("Cookie", Qt::CaseInsensitive) == 0;
        writer.debug(QString::fromLatin1(name) + QStringLiteral(": ") +
                     (cookie ? QStringLiteral("W_TOKEN=%1;").arg(QLatin1String(mask)) : QString::fromUtf8(value)));
    }
    writer.debug(QStringLiteral("data:"));
    if (!request.body)
        return;
    JsonFields body;
    for (const auto& [key, value] : *request.body)
        body.append({key, isSecret(key) ? QJsonValue(QLatin1String(mask)) : masked(value)});
    writer.debug(QString::fromUtf8(toJsonText(body)));
}

void LogInterceptor::onResponse(const QString& url, const QByteArray& body)
{
    const Log& writer = log();
    writer.debug(QStringLiteral("*** Response ***"));
    writer.debug(url);
    writer.debug(QStringLiteral("Response Text:"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Text that is not JSON, such as an HTML page or an empty body, has no fields to search and is
    // logged as received.
    if (error.error != QJsonParseError::NoError) {
        writer.debug(QString::fromUtf8(body));
        return;
    }
    writer.debug(text(masked(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()))));
}
