/*
 * Turns each HTTP request into a plain struct, finds its handler by path and method, and writes
 * the handler's reply as an uncached response. Requests pass from handleRequest through answer to
 * deliver, where scripted faults are applied and the result is logged. Handlers marked as slow run
 * answer on a pool thread, then queue deliver back to the service's own thread, where faults and
 * sockets are touched. Requests refused by the connection guard skip this path and get their bytes
 * from refusedRequest. Routes, TLS and limits have to be set before listening, since the tables
 * are read without a lock.
 */
#include "HttpService.h"

#include "Output.h"

#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <memory>

namespace sandbox
{
namespace
{

constexpr int listenBacklog = 1024;

QString methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    default:
        return "OTHER";
    }
}

// Cookies arrive as "a=1; W_TOKEN=xyz", so each part is trimmed before the test. The first match
// wins, and 8 is the length of "W_TOKEN=". Without such a cookie the token is empty.
QString tokenFrom(const QByteArray& cookieHeader)
{
    for (const QByteArray& part : cookieHeader.split(';')) {
        const QByteArray cookie = part.trimmed();
        if (cookie.startsWith("W_TOKEN="))
            return QString::fromUtf8(cookie.mid(8));
    }
    return {};
}

// The status goes out twice, as the HTTP status and as "code" in the body, so the two agree unless
// a fault spoils the reply later.
HttpReply envelope(int status, const QString& message, const QJsonValue& data)
{
    const QJsonObject object{{"code", status}, {"message", message}, {"data", data}};
    return {status, "application/json", QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

void write(QHttpServerResponder& responder, const HttpReply& reply)
{
    responder.write(reply.body, {{"Content-Type", reply.contentType}, {"Cache-Control", "no-store"}},
                    static_cast<QHttpServerResponder::StatusCode>(reply.status));
}

// The status is replaced first, so that an envelope built below carries the new one. A fault with
// status 503 and no body text becomes a 503 envelope with the stock message, while one that has
// only a delay leaves the reply as it was. "malformed" and "empty" change the body but keep the
// content type.
HttpReply spoiled(HttpReply reply, const Fault& fault)
{
    if (fault.status != 0)
        reply.status = fault.status;
    if (fault.body == "malformed")
        reply.body = "{\"code\": 200, \"data\": [oops";
    else if (fault.body == "empty")
        reply.body.clear();
    else if (!fault.body.isEmpty())
        reply = envelope(reply.status, fault.body, QJsonValue::Null);
    else if (fault.status != 0)
        reply = envelope(reply.status, QStringLiteral("服务暂时不可用"), QJsonValue::Null);
    return reply;
}

} // namespace

std::optional<QString> HttpRequest::queryValue(const QString& key) const
{
    // Tells a missing key (no value) from a key that is present but empty (empty text).
    if (!query.hasQueryItem(key))
        return std::nullopt;
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

HttpReply success(const QJsonValue& data)
{
    return envelope(200, QString(), data);
}

HttpReply refusal(int status, const QString& message)
{
    return envelope(status, message, QJsonValue::Null);
}

JsonBody::JsonBody(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        fail(QStringLiteral("请求体须为JSON对象"));
    // For a body that is not an object this is an empty object. The field readers can still be
    // called then, and the faults they find do not replace this first one.
    object = document.object();
}

void JsonBody::fail(const QString& message)
{
    if (!problem)
        problem = refusal(400, message);
}

// Returns empty text on a fault, so a caller has to check fault() before it uses the values it
// read.
QString JsonBody::text(const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        fail(QStringLiteral("缺少参数 %1").arg(key));
    else if (!value.isString())
        fail(QStringLiteral("参数 %1 须为字符串").arg(key));
    return value.toString();
}

qint64 JsonBody::integer(const QString& key)
{
    const QJsonValue value = object.value(key);
    // Reads as 0 when the value is not a number, and 0 is then what the caller gets beside the
    // fault.
    const double number = value.toDouble();
    if (value.isUndefined() || value.isNull())
        fail(QStringLiteral("缺少参数 %1").arg(key));
    else if (!value.isDouble() || number != static_cast<double>(static_cast<qint64>(number)))
        fail(QStringLiteral("参数 %1 须为整数").arg(key));
    return static_cast<qint64>(number);
}

// Unlike text and integer, a missing key is no fault here and gives no value. An explicit null is
// a fault, as it is not a boolean, and reads as false.
std::optional<bool> JsonBody::flag(const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return std::nullopt;
    if (!value.isBool())
        fail(QStringLiteral("参数 %1 须为 true 或 false").arg(key));
    return value.toBool();
}

HttpService::HttpService(QString serviceName, QObject* parent)
    : QAbstractHttpServer(parent)
    , name(std::move(serviceName))
{
    // Hashing is CPU work: a thread a core, and at least two, so that one sign-in never waits for
    // another.
    slowWork.setMaxThreadCount(std::max(QThread::idealThreadCount(), 2));
}

void HttpService::route(QHttpServerRequest::Method method, const QString& path, Handler handler)
{
    // Registering the same path and method again replaces the earlier handler.
    routes[path].insert(static_cast<int>(method), std::move(handler));
}

void HttpService::routeOffThread(QHttpServerRequest::Method method, const QString& path, Handler handler)
{
    // The handler sits in the same table as the others; the set only tells handleRequest to run it
    // on the pool.
    route(method, path, std::move(handler));
    offThread.insert({path, static_cast<int>(method)});
}

void HttpService::routeUnder(const QString& prefix, Handler handler)
{
    prefixRoutes.append({prefix, std::move(handler)});
}

void HttpService::addFault(const QString& path, const Fault& fault)
{
    // One fault is kept per path, so a new one replaces what was left of the old.
    faults.insert(path, fault);
}

void HttpService::clearFaults()
{
    faults.clear();
}

std::optional<Fault> HttpService::takeFault(const QString& path)
{
    const auto it = faults.find(path);
    if (it == faults.end())
        return std::nullopt;
    // Copied before the count drops, because the entry may be erased next. A count of 1 spoils one
    // answer and is gone; a count of 3 lasts for three.
    const Fault fault = *it;
    if (--it->count <= 0)
        faults.erase(it);
    return fault;
}

void HttpService::sslSetup(const QSslCertificate& certificate, const QSslKey& key)
{
    QSslConfiguration configuration;
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    tls = configuration;
}

quint16 HttpService::listen(const QHostAddress& address, quint16 port)
{
    // The server takes its own copy of the TLS configuration and limits here, so later changes to
    // them do not reach it.
    auto* server = new GuardedServer(tls, limits, [this](int status, const QByteArray& requestLine) {
        return refusedRequest(status, requestLine);
    });
    // Hundreds of clients may connect at once (a load test, many programs signing in).
    server->setListenBacklogSize(listenBacklog);
    if (!server->listen(address, port)) {
        // The server has no parent yet, so it must be deleted by hand; after a successful bind the
        // HTTP server owns it.
        delete server;
        return 0;
    }
    bind(server);
    // Asked from the server rather than taken from the argument, since port 0 lets the system
    // choose a free one.
    return server->serverPort();
}

// Refused before it reached the routes (too large, or its length unclear); logged like the others.
QByteArray HttpService::refusedRequest(int status, const QByteArray& requestLine) const
{
    static const QHash<int, std::pair<QByteArray, QString>> reasons{
        {400, {"Bad Request", QStringLiteral("请求格式错误")}},
        {413, {"Payload Too Large", QStringLiteral("请求体过大")}},
        {431, {"Request Header Fields Too Large", QStringLiteral("请求头过大")}},
    };
    // A status outside the table borrows the wording of 400 but keeps its own number.
    const auto [reason, message] = reasons.value(status, reasons.value(400));
    const QList<QByteArray> words = requestLine.split(' ');
    // An empty request line still splits into one empty word, so first() is valid and the log
    // shows "-" for both method and path. The query is cut from the logged path.
    const QString method = words.first().isEmpty() ? QStringLiteral("-") : QString::fromLatin1(words.first());
    const QString path = words.size() > 1 ? QString::fromLatin1(words[1]).section('?', 0, 0) : QStringLiteral("-");
    say(QStringLiteral("%1 %2 %3 %4").arg(name, method, path).arg(status));
    const HttpReply reply = refusal(status, message);
    // The guard writes these bytes straight to the socket, with no responder to add a status line
    // or headers, so the whole response is spelled out here.
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: " + reply.contentType +
           "\r\nCache-Control: no-store\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
           "\r\nConnection: close\r\n\r\n" + reply.body;
}

// An exact path wins over the prefixes: if it is registered but not for this method, the reply is
// 405 even when a prefix would match. Prefixes serve GET only and are tried in the order they were
// added. This may run on several pool threads at once.
HttpReply HttpService::answer(const HttpRequest& request) const
{
    const auto methods = routes.constFind(request.path);
    if (methods != routes.cend()) {
        const auto handler = methods->constFind(static_cast<int>(request.method));
        if (handler == methods->cend())
            return refusal(405, QStringLiteral("不支持的请求方法"));
        return (*handler)(request);
    }
    for (const auto& [prefix, handler] : prefixRoutes) {
        if (request.path.startsWith(prefix) && request.method == QHttpServerRequest::Method::Get)
            return handler(request);
    }
    return refusal(404, QStringLiteral("接口不存在"));
}

bool HttpService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Copies what the handlers need, because the request object may be gone by the time a pool
    // thread or a delayed answer uses it.
    HttpRequest parsed{request.method(),
                       request.url().path(),
                       request.query(),
                       request.body(),
                       tokenFrom(request.value("Cookie")),
                       request.remoteAddress()};
    // A responder can be moved but not copied, so it is shared to let the copyable callbacks below
    // hold it.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    // Becomes null when the socket is destroyed, which is how deliver notices that the client has
    // gone.
    const QPointer<QTcpSocket> connection(socket);
    if (!offThread.contains({parsed.path, static_cast<int>(parsed.method)})) {
        deliver(responder, connection, parsed, answer(parsed));
        return true;
    }
    // Set before the work starts, so that a long computation does not count as idle time and close
    // the connection.
    if (ConnectionGuard* guard = ConnectionGuard::of(socket))
        guard->setAnswerPending(true);
    slowWork.start([this, responder, connection, parsed] {
        const HttpReply reply = answer(parsed);
        // Only the computation runs on the pool. The socket, its guard and the fault table belong
        // to the service's thread, so the reply is queued back there.
        QMetaObject::invokeMethod(
            this,
            [this, responder, connection, parsed, reply] { deliver(responder, connection, parsed, reply); },
            Qt::QueuedConnection);
    });
    return true;
}

// Writes the answer, spoiled or delayed by a scripted fault; if the client gave up meanwhile, nothing
// is written.
void HttpService::deliver(std::shared_ptr<QHttpServerResponder> responder,
                          QPointer<QTcpSocket> connection,
                          const HttpRequest& request,
                          HttpReply reply)
{
    // Faults go by path alone, so any method on that path uses one up.
    const std::optional<Fault> fault = takeFault(request.path);
    if (fault)
        reply = spoiled(reply, *fault);
    say(QStringLiteral("%1 %2 %3 %4").arg(name, methodName(request.method), request.path).arg(reply.status));
    const auto send = [responder, connection, reply] {
        // Checked when sending rather than before, since the client may leave during a delay.
        if (!connection || connection->state() != QAbstractSocket::ConnectedState)
            return;
        write(*responder, reply);
        // Restarts the idle limit now that the answer has been written.
        if (ConnectionGuard* guard = ConnectionGuard::of(connection))
            guard->setAnswerPending(false);
    };
    if (!fault || fault->delayMs <= 0) {
        send();
        return;
    }
    // A handler that ran on the service's thread has not marked the connection as waiting yet;
    // without this the idle limit could cut off a long delay.
    if (ConnectionGuard* guard = ConnectionGuard::of(connection))
        guard->setAnswerPending(true);
    // With the service as context, the timer does not fire once the service is destroyed.
    QTimer::singleShot(fault->delayMs, this, send);
}

void HttpService::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    write(responder, refusal(404, QStringLiteral("接口不存在")));
}

} // namespace sandbox
