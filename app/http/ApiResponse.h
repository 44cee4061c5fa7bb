#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>

// What every request to the service completes with.
struct ApiResponse
{
    // On success the envelope's payload; on failure absent.
    std::optional<QJsonValue> data;
    // On success the envelope's "code"; on failure the HTTP status, absent when no response arrived.
    std::optional<int> code;
    // The envelope's "message" (on failure its "message", else its "error").
    std::optional<QString> message;
};
