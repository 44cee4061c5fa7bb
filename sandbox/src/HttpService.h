#pragma once

#include "GuardedServer.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QSet>
#include <QTcpSocket>
#include <QThreadPool>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

namespace sandbox
{

struct HttpRequest
{
    QHttpServerRequest::Method method = QHttpServerRequest::Method::Get;
    QString path;
    QUrlQuery query;
    QByteArray body;
    QString token; // the "W_TOKEN" cookie
    QHostAddress remote;

    // A query value; a bare key ("country") and an empty one ("country=") both read as empty text.
    std::optional<QString> queryValue(const QString& key) const;
};

struct HttpReply
{
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
};

// The service's envelope {"code", "message", "data"}: success, and a refusal with its message.
HttpReply success(const QJsonValue& data);
HttpReply refusal(int status, const QString& message);

// A JSON object body, checked field by field; the first fault becomes the refusal.
class JsonBody
{
public:
    explicit JsonBody(const QByteArray& body);

    std::optional<HttpReply> fault() const { return problem; }
    QString text(const QString& key);
    qint64 integer(const QString& key);
    std::optional<bool> flag(const QString& key);
    bool has(const QString& key) const { return object.contains(key); }

private:
    void fail(const QString& message);
    QJsonObject object;
    std::optional<HttpReply> problem;
};

// Scripted trouble for the next answers of one path (test control).
struct Fault
{
    int count = 1;
    int delayMs = 0;
    int status = 0;   // 0: the real answer's status
    QString body;     // "": the real answer; "malformed": not JSON; "empty": no body; else this text as JSON message
};

// An HTTP(S) server on loopback that routes by method and path, answers every request (unknown paths and
// methods, oversized bodies included) with an envelope, and can delay or break answers on request.
// Connections come through a GuardedServer: a port scan, a browser's spare connections or a huge body
// never hold up the other clients.
class HttpService : public QAbstractHttpServer
{
    Q_OBJECT

public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    HttpService(QString name, QObject* parent = nullptr);

    // These hide the base's: TLS, time limits and size caps go to the guarded server that listen()
    // makes, so both must come before it.
    void sslSetup(const QSslCertificate& certificate, const QSslKey& key);
    void setLimits(const ConnectionLimits& connectionLimits) { limits = connectionLimits; }
    // The port bound, or 0.
    quint16 listen(const QHostAddress& address, quint16 port);

    void route(QHttpServerRequest::Method method, const QString& path, Handler handler);
    // As route, for a handler that takes a while (hashing a password): it runs on a thread of the
    // pool, so that the other requests are answered meanwhile and several of these run at once. It
    // must be safe to call from any thread.
    void routeOffThread(QHttpServerRequest::Method method, const QString& path, Handler handler);
    // Every path under `prefix` (for served files).
    void routeUnder(const QString& prefix, Handler handler);

    void addFault(const QString& path, const Fault& fault);
    void clearFaults();

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    HttpReply answer(const HttpRequest& request) const;
    void deliver(std::shared_ptr<QHttpServerResponder> responder,
                 QPointer<QTcpSocket> connection,
                 const HttpRequest& request,
                 HttpReply reply);
    QByteArray refusedRequest(int status, const QByteArray& requestLine) const;
    std::optional<Fault> takeFault(const QString& path);

    QString name;
    std::optional<QSslConfiguration> tls;
    ConnectionLimits limits;
    QHash<QString, QHash<int, Handler>> routes; // path -> method -> handler
    QSet<std::pair<QString, int>> offThread;    // path and method
    QThreadPool slowWork;
    QList<std::pair<QString, Handler>> prefixRoutes;
    QHash<QString, Fault> faults;
};

} // namespace sandbox
