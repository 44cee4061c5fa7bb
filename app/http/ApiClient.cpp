/*
 * Turns an ApiRequest into a network call and its answer into an ApiResponse, as a coroutine that
 * suspends while waiting. get and post only fill in a request; send takes it through the request
 * stages, transmits it, decodes the body and hands the result to either the error stage or the
 * response stage. The TLS configuration is built once and shared by requests until configure()
 * drops it.
 */
#include "ApiClient.h"

#include "LogInterceptor.h"
#include "NetInterceptor.h"
#include "base/FirstFrame.h"
#include "base/log.h"

#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QSslCertificate>

namespace
{

// A JSON body becomes JSON values; any other body stays text.
std::optional<QJsonValue> decode(const QNetworkReply& reply, const QByteArray& body)
{
    // No body gives no value at all, which differs from an empty text.
    if (body.isEmpty())
        return std::nullopt;
    const QString type = reply.header(QNetworkRequest::ContentTypeHeader).toString();
    if (type.contains(QLatin1String("json"), Qt::CaseInsensitive)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(body, &error);
        // Qt's parser yields an object or an array. A body labelled JSON that does not parse falls
        // through to text, so what arrived is still passed on.
        if (error.error == QJsonParseError::NoError)
            return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    }
    return QJsonValue(QString::fromUtf8(body));
}

// The session travels only in the header that the request stage sets: cookies that answers set are
// never kept, so none can replace that header or outlive a logout.
class NoCookies : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

} // namespace

ApiClient::ApiClient()
{
    // The network manager takes ownership of the jar.
    network.setCookieJar(new NoCookies(&network));
}

void ApiClient::configure(const QString& base, const QString& extraCaFile, std::chrono::milliseconds timeout)
{
    baseUrl = base;
    transferTimeout = timeout;
    extraCa = extraCaFile;
    // Forces a rebuild at the next use; otherwise the previous extra CA would stay in force.
    tls.reset();
}

// The reference points into the cached value, so it must not be kept across a call to configure().
const QSslConfiguration& ApiClient::tlsConfiguration()
{
    if (tls)
        return *tls;
    // A copy: the CAs added below apply to this client's requests and leave Qt's process-wide
    // default as it is.
    tls = QSslConfiguration::defaultConfiguration();
    if (!extraCa.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraCa, QSsl::Pem);
        if (extra.isEmpty())
            log().error(QStringLiteral("extra CA file %1 has no certificate; it is not trusted").arg(extraCa));
        tls->addCaCertificates(extra);
    }
    return *tls;
}

QCoro::Task<ApiResponse> ApiClient::get(QString path, QueryParams query, std::optional<JsonFields> body)
{
    return send(ApiRequest{"GET", std::move(path), std::move(query), std::move(body), {}});
}

QCoro::Task<ApiResponse> ApiClient::post(QString path, std::optional<JsonFields> body, QueryParams query)
{
    return send(ApiRequest{"POST", std::move(path), std::move(query), std::move(body), {}});
}

// Takes the request by value because the coroutine outlives the caller's expression; a reference
// could dangle after the first suspension.
QCoro::Task<ApiResponse> ApiClient::send(ApiRequest request)
{
    // Requests made while the first frame is built leave after it, in the order they were made.
    if (FirstFrame::instance().isHeld())
        co_await FirstFrame::passed();
    // Runs after the wait and before the address is built, so what this stage sets is current and
    // reaches the address, the headers and the body.
    NetInterceptor::onRequest(request);
    const QString url = request.url(baseUrl);
    LogInterceptor::onRequest(request, url);

    QNetworkRequest outgoing{QUrl(url, QUrl::StrictMode)};
    outgoing.setSslConfiguration(tlsConfiguration());
    outgoing.setTransferTimeout(static_cast<int>(transferTimeout.count()));
    for (const auto& [name, value] : request.headers)
        outgoing.setRawHeader(name, value);
    QByteArray payload;
    if (request.body) {
        outgoing.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        payload = toJsonText(*request.body);
    }
    QNetworkReply* reply = network.sendCustomRequest(outgoing, request.method, payload);
    // Counted from sending, so requests still held back for the first frame are not included.
    ++pending;
    co_await reply;
    --pending;
    // Deletion waits for the event loop, and nothing below suspends, so the reply can still be
    // read.
    reply->deleteLater();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Absent when no HTTP answer came, as after a time-out; a 404 keeps its number.
    const std::optional<int> status = statusAttribute.isValid() ? std::optional<int>(statusAttribute.toInt()) : std::nullopt;
    const QByteArray body = reply->readAll();
    const std::optional<QJsonValue> decoded = decode(*reply, body);
    // The range check also catches answers that Qt does not count as errors, such as a 304. A 404
    // with a JSON body goes to the error stage with both status and body; without a status, only
    // the network error text explains the failure, so it is logged here.
    if (reply->error() != QNetworkReply::NoError || !status || *status < 200 || *status > 299) {
        if (!status)
            log().error(QStringLiteral("%1 failed: %2").arg(url, reply->errorString()));
        co_return NetInterceptor::onError(status, decoded);
    }

    // Starts with the whole decoded body and the HTTP status and reason; the response stage works
    // on it before the caller sees it.
    ApiResponse response{decoded, status,
                         reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()};
    NetInterceptor::onResponse(response);
    LogInterceptor::onResponse(url, body);
    co_return response;
}
