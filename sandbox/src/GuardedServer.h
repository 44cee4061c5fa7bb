#pragma once

#include "RequestFraming.h"

#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class QTcpSocket;

namespace sandbox
{

struct ConnectionLimits
{
    std::chrono::milliseconds handshake{10000}; // TCP connection to finished TLS handshake
    std::chrono::milliseconds idle{60000};      // no byte either way while no answer is held back
    std::chrono::milliseconds linger{2000};     // reading and dropping what follows a refusal
    qsizetype maxHeadBytes = 64 * 1024;
    qsizetype maxBodyBytes = 64 * 1024;
};

// The whole answer (status line, headers, body) that refuses a request with this status; the request
// line is empty when the head was never complete.
using RefusalAnswer = std::function<QByteArray(int status, const QByteArray& requestLine)>;

// Accepts connections for an HTTP server and hands them over only when they are ready: with TLS,
// once the handshake has finished within its time limit. A connection that closes, stays silent or
// speaks something else meanwhile is dropped without holding up the others (accepting never pauses
// for connections in their handshake). Every handed connection gets a ConnectionGuard.
class GuardedServer : public QTcpServer
{
    Q_OBJECT

public:
    GuardedServer(std::optional<QSslConfiguration> tls,
                  ConnectionLimits limits,
                  RefusalAnswer refusal,
                  QObject* parent = nullptr);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void handOver(QTcpSocket* socket);

    std::optional<QSslConfiguration> tls;
    ConnectionLimits limits;
    RefusalAnswer refusal;
};

// Watches one connection beside the HTTP server that reads it: closes it when idle, and refuses a
// request whose head or body passes its cap as soon as that shows (declared or received), before the
// server has buffered it. It sees every byte before the server does (its slot is connected first).
class ConnectionGuard : public QObject
{
    Q_OBJECT

public:
    ConnectionGuard(QTcpSocket* socket, const ConnectionLimits& limits, RefusalAnswer refusal);

    // The guard of a handed-over socket, or null.
    static ConnectionGuard* of(QTcpSocket* socket);

    // While the server holds an answer back on purpose the connection is not idle, and the server
    // reads nothing until the answer is written.
    void setAnswerPending(bool pending);

private:
    void inspect();
    void refuse(RequestFraming::Verdict verdict);
    void touch();
    void written();

    QTcpSocket* socket;
    ConnectionLimits limits;
    RefusalAnswer refusal;
    RequestFraming framing;
    QTimer idle;
    qint64 seenUnread = 0;         // bytes inspected that were still unread then
    bool serverWasWaiting = false; // whether the server left those bytes unread
    bool answerPending = false;
    bool refused = false;
};

} // namespace sandbox
