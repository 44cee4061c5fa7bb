#include "NetInterceptor.h"

#include "ApiContext.h"
#include "ErrorHandler.h"
#include "model/JsonValues.h"

#include <QJsonObject>

using JsonValues::isInteger;

void NetInterceptor::onRequest(ApiRequest& request)
{
    const ApiContext* context = ApiContext::installed();
    const QString token = context ? context->sessionToken() : QString();
    if (!token.isEmpty())
        request.headers.append({"Cookie", "W_TOKEN=" + token.toUtf8() + ";"});
}

void NetInterceptor::onResponse(ApiResponse& response)
{
    // Rewriting stops at the first part of the envelope that is not as agreed; code and message keep what
    // they hold by then (the reason phrase, for instance, stays the message). The payload goes: such an
    // answer is a failure whatever the transport (HTTP/2 has no reason phrase to make it one).
    const auto stop = [&response] {
        response.data.reset();
        if (response.code != 200)
            ErrorHandler::handle(response.message);
    };
    if (!response.data || !response.data->isObject())
        return stop();
    const QJsonObject envelope = response.data->toObject();

    // A null payload counts as none: such an answer is not a success.
    const QJsonValue data = envelope.value(QLatin1String("data"));
    response.data = data.isUndefined() || data.isNull() ? std::nullopt : std::optional<QJsonValue>(data);

    const QJsonValue code = envelope.value(QLatin1String("code"));
    if (code.isUndefined())
        response.code.reset();
    else if (isInteger(code))
        response.code = code.toInt();
    else
        return stop();

    const QJsonValue message = envelope.value(QLatin1String("message"));
    if (message.isUndefined() || message.isNull())
        response.message.reset();
    else if (message.isString())
        response.message = message.toString();
    else
        return stop();

    if (response.message && !response.message->isEmpty())
        ErrorHandler::handle(response.message);
}

ApiResponse NetInterceptor::onError(std::optional<int> status, const std::optional<QJsonValue>& body)
{
    ApiResponse response;
    response.code = status;
    if (body && body->isObject()) {
        const QJsonObject object = body->toObject();
        const QJsonValue message = object.value(QLatin1String("message"));
        const QJsonValue error = object.value(QLatin1String("error"));
        if (message.isString() && !message.toString().isEmpty())
            response.message = message.toString();
        else if (error.isString())
            response.message = error.toString();
    }

    // A rejected session is the session's to end (and the login dialog's to open), unless a dialog is open.
    if (response.code == 401) {
        ApiContext* context = ApiContext::installed();
        if (context && context->sessionRejected())
            return response;
    }
    if (!response.message || !response.message->contains(QStringLiteral("未登录")))
        ErrorHandler::handle(response.message);
    return response;
}
