/*
 * Serves HTTP replies that a test registers by path, and keeps a copy of each request for later
 * checks. A test scripts its answers, calls start() to get a port, and only then asks for
 * origin(), which is built from that port. Each request passes through handleRequest, which
 * records it, looks up the answer and writes it at once or from a timer.
 */
#pragma once

#include <QAbstractHttpServer>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

// An HTTP(S) server on 127.0.0.1 with scripted answers by path, recording every request it receives.
namespace testing
{

// The service's reply envelope around `data`.
inline QByteArray envelope(const QJsonValue& data, const QString& message = {}, int code = 200)
{
    // This code sits in the JSON body and is independent of the HTTP status, so a 200 reply can
    // still carry a body code of 500.
    return QJsonDocument(QJsonObject{{"code", code}, {"message", message}, {"data", data}}).toJson();
}

struct ScriptedAnswer
{
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    int delayMs = 0;
    QList<std::pair<QByteArray, QByteArray>> headers = {}; // sent besides Content-Type and Content-Length
};

struct ReceivedRequest
{
    QByteArray method;
    QString path;
    QByteArray rawQuery; // as sent, still encoded
    QByteArray cookie;   // empty when the header was absent
    bool hasCookie = false;
    QByteArray contentType;
    QByteArray body;
};

class FakeServer : public QAbstractHttpServer
{
public:
    // A path without a scripted answer gets a 200 envelope with the data "ok".
    void script(const QString& path, ScriptedAnswer answer) { answers.insert(path, std::move(answer)); }

    // Port 0 lets the system pick a free port; a result of 0 means that listening failed.
    quint16 start() { return port = listen(QHostAddress::LocalHost, 0); }
    QString origin(const QString& scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
    }

    QList<ReceivedRequest> received;

    int count(const QString& path) const
    {
        // Paths are stored without their query, so a request for /a?x=1 counts under "/a".
        return static_cast<int>(std::count_if(received.cbegin(), received.cend(),
                                              [&](const ReceivedRequest& r) { return r.path == path; }));
    }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        static const QHash<QHttpServerRequest::Method, QByteArray> names{
            {QHttpServerRequest::Method::Get, "GET"}, {QHttpServerRequest::Method::Post, "POST"}};
        ReceivedRequest seen{names.value(request.method(), "OTHER"), request.url().path(),
                             request.url().query(QUrl::FullyEncoded).toUtf8(), request.value("Cookie"), false,
                             request.value("Content-Type"), request.body()};
        // The value alone is empty both for a missing Cookie header and for one sent empty;
        // walking the headers tells them apart.
        for (const auto& [name, value] : request.headers()) {
            if (name.compare("Cookie", Qt::CaseInsensitive) == 0)
                seen.hasCookie = true;
        }
        // Recorded before answering, so a request counts even if its delayed reply is never sent.
        received.append(seen);

        // A copy, so scripting the path again does not change a reply already waiting on its
        // timer.
        const ScriptedAnswer answer =
            answers.value(seen.path, ScriptedAnswer{200, "application/json", R"({"code":200,"message":"","data":"ok"})"});
        // Shared because the responder can't be copied, yet must outlive this call when the timer
        // writes later.
        auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
        const auto write = [responder, answer] {
            const auto status = static_cast<QHttpServerResponder::StatusCode>(answer.status);
            if (answer.headers.isEmpty())
                return responder->write(answer.body, {{"Content-Type", answer.contentType}}, status);
            responder->writeStatusLine(status);
            responder->writeHeader("Content-Type", answer.contentType);
            responder->writeHeader("Content-Length", QByteArray::number(answer.body.size()));
            for (const auto& [name, value] : answer.headers)
                responder->writeHeader(name, value);
            responder->writeBody(answer.body);
        };
        if (answer.delayMs == 0) {
            write();
        } else {
            // The timer is dropped if the server is destroyed first, and the pointer turns null if
            // the socket is deleted meanwhile.
            QTimer::singleShot(answer.delayMs, this, [write, connection = QPointer<QTcpSocket>(socket)] {
                if (connection && connection->state() == QAbstractSocket::ConnectedState)
                    write();
            });
        }
        return true;
    }

    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

private:
    QHash<QString, ScriptedAnswer> answers;
    quint16 port = 0;
};

} // namespace testing
