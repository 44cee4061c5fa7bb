#include "GuardedServer.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <unistd.h>

namespace sandbox
{

GuardedServer::GuardedServer(std::optional<QSslConfiguration> tlsConfiguration,
                             ConnectionLimits connectionLimits,
                             RefusalAnswer refusalAnswer,
                             QObject* parent)
    : QTcpServer(parent), tls(std::move(tlsConfiguration)), limits(connectionLimits), refusal(std::move(refusalAnswer))
{
}

void GuardedServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(static_cast<int>(descriptor));
        delete socket;
        return;
    }
    if (!tls) {
        handOver(socket);
        return;
    }
    auto* secure = static_cast<QSslSocket*>(socket);
    secure->setSslConfiguration(*tls);
    auto* deadline = new QTimer(secure);
    deadline->setSingleShot(true);
    const auto drop = [secure] {
        secure->abort();
        secure->deleteLater();
    };
    connect(deadline, &QTimer::timeout, secure, drop);
    connect(secure, &QAbstractSocket::errorOccurred, this, drop);
    connect(secure, &QAbstractSocket::disconnected, this, drop);
    connect(secure, &QSslSocket::encrypted, this, [this, secure, deadline] {
        // From here on the guard and the HTTP server own the socket's life.
        deadline->stop();
        deadline->deleteLater();
        secure->disconnect(this);
        handOver(secure);
    });
    deadline->start(limits.handshake);
    secure->startServerEncryption();
}

void GuardedServer::handOver(QTcpSocket* socket)
{
    new ConnectionGuard(socket, limits, refusal);
    addPendingConnection(socket);
}

ConnectionGuard::ConnectionGuard(QTcpSocket* watched,
                                 const ConnectionLimits& connectionLimits,
                                 RefusalAnswer refusalAnswer)
    : QObject(watched), socket(watched), limits(connectionLimits), refusal(std::move(refusalAnswer)),
      framing(connectionLimits.maxHeadBytes, connectionLimits.maxBodyBytes)
{
    idle.setSingleShot(true);
    idle.setInterval(limits.idle);
    connect(&idle, &QTimer::timeout, socket, &QAbstractSocket::abort);
    connect(socket, &QIODevice::readyRead, this, &ConnectionGuard::inspect);
    connect(socket, &QIODevice::bytesWritten, this, &ConnectionGuard::written);
    idle.start();
}

ConnectionGuard* ConnectionGuard::of(QTcpSocket* socket)
{
    return socket ? socket->findChild<ConnectionGuard*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void ConnectionGuard::setAnswerPending(bool pending)
{
    answerPending = pending;
    touch();
}

void ConnectionGuard::touch()
{
    if (answerPending || refused)
        idle.stop();
    else
        idle.start();
}

// A request that asked to close ("Connection: close", HTTP/1.0) has its connection closed once the
// answer is out, rather than held until the idle limit.
void ConnectionGuard::written()
{
    touch();
    if (framing.closeRequested() && !answerPending && !refused && socket->bytesToWrite() == 0)
        socket->disconnectFromHost();
}

void ConnectionGuard::inspect()
{
    if (refused)
        return;
    touch();
    // The server reads everything at each signal, except while it holds an answer back: then the
    // bytes inspected last time are still there, ahead of the new ones.
    const qint64 available = socket->bytesAvailable();
    const qint64 old = serverWasWaiting ? std::min(seenUnread, available) : 0;
    const QByteArray fresh = socket->peek(available).mid(old);
    seenUnread = available;
    serverWasWaiting = answerPending;
    const RequestFraming::Verdict verdict = framing.feed(fresh);
    if (verdict != RequestFraming::Verdict::fine)
        refuse(verdict);
}

void ConnectionGuard::refuse(RequestFraming::Verdict verdict)
{
    refused = true;
    idle.stop();
    // The HTTP server gets no more of this connection: what it holds of the request is dropped, and
    // what follows is read and thrown away, so that the client can read the answer before the close
    // (closing on unread data would reset the connection and lose it).
    disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    if (socket->isTransactionStarted())
        socket->commitTransaction();
    socket->readAll();
    connect(socket, &QIODevice::readyRead, this, [this] { socket->readAll(); });

    const int status = verdict == RequestFraming::Verdict::bodyTooLarge   ? 413
                       : verdict == RequestFraming::Verdict::headTooLarge ? 431
                                                                          : 400;
    socket->write(refusal(status, framing.requestLine()));
    QTimer::singleShot(limits.linger, socket, &QAbstractSocket::abort);
}

} // namespace sandbox
