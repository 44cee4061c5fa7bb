#pragma once

#include "ApiRequest.h"
#include "ApiResponse.h"
#include "ErrorHandler.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslConfiguration>

#include <chrono>
#include <optional>

// The program's one HTTP client. Every request passes the stages in order (the session cookie and the
// envelope, then the log) and completes with an ApiResponse; no failure escapes as an exception.
class ApiClient : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultTimeout{15000};

    ApiClient();

    // Base URL, TLS trust (the system's CAs plus the extra CA file, if any) and the time-out. The time-out
    // bounds connecting and every stall of the transfer alike (Qt restarts it whenever data moves).
    void configure(const QString& baseUrl, const QString& extraCaFile, std::chrono::milliseconds timeout);
    void setTimeout(std::chrono::milliseconds timeout) { transferTimeout = timeout; }

    QCoro::Task<ApiResponse> get(QString path, QueryParams query = {}, std::optional<JsonFields> body = {});
    QCoro::Task<ApiResponse> post(QString path, std::optional<JsonFields> body = {}, QueryParams query = {});
    QCoro::Task<ApiResponse> send(ApiRequest request);

    // The trust of every request (the system's CAs and the extra CA), for other downloads from the service.
    // Made at its first use: loading the TLS library and the CAs is not needed before the first request.
    const QSslConfiguration& tlsConfiguration();

    // Requests sent and not yet answered.
    int inFlight() const { return pending; }

    // How long a failure without an answer keeps others from being reported (see ErrorHandler).
    static constexpr int networkToastMs = ErrorHandler::networkReportMs;

private:
    QNetworkAccessManager network;
    QString baseUrl;
    QString extraCa;
    std::optional<QSslConfiguration> tls;
    std::chrono::milliseconds transferTimeout = defaultTimeout;
    int pending = 0;
};

// The program's one HTTP client, created at first use. It lives in the registry, so only the top (and tests,
// as the top does) look it up here; every lower layer is given the client it uses.
ApiClient& apiClient();
