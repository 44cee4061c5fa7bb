#pragma once

#include "ChannelCall.h"
#include "PluginHost.h"
#include "ProgramFixture.h"
#include "SandboxProcess.h"
#include "TaskWait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>

// The program against a running sandbox with the real plug-ins and pxcore: what the tests that connect
// for real share.
namespace testing
{

// A loopback port that nothing listens on right now.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// The program's registry as at start (setUpProgram), with the plug-ins of `pluginDir`, against the sandbox:
// its origin, CA and gateway, and bypass names that its loopback address does not contain, so that its
// pages go through a connected line.
inline void setUpProgramAgainst(const SandboxProcess& sandbox, const QString& folder, const QString& pluginDir)
{
    // pxcore relays on loopback only, also when a test runs by hand: capturing is for tests that
    // make network namespaces of their own.
    qputenv("PXCORE_CAPTURE", "off");
    auto host = std::make_unique<netvane::host::PluginHost>();
    host->loadPlugins(pluginDir);
    setUpProgram(folder, sandbox.apiOrigin, sandbox.caFile, std::move(host));
    DeploymentSettings& settings = ServiceRegistry::instance().find<DeploymentSettings>();
    settings.gatewayHost = QStringLiteral("127.0.0.1");
    settings.gatewayPort = sandbox.gatewayPort;
    settings.bypassApiHost = settings.bypassTestApiHost = settings.bypassWebHost = QStringLiteral("api.example.invalid");
}

// One call of the sandbox's control interface: a GET without a body, a POST with one; the reply's data.
inline QJsonObject control(const SandboxProcess& sandbox, const QString& path, const QJsonObject& body = {})
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(sandbox.controlOrigin + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = body.isEmpty() ? network.get(request) : network.post(request, QJsonDocument(body).toJson());
    QSignalSpy(reply, &QNetworkReply::finished).wait(10000);
    reply->deleteLater();
    return QJsonDocument::fromJson(reply->readAll()).object().value("data").toObject();
}

// The demo account as the sandbox sees it (traffic used today, the gateway's last user, grants per IP).
inline QJsonObject demoAccount(const SandboxProcess& sandbox)
{
    return control(sandbox, QStringLiteral("/control/account?username=13800138000"));
}

// A page of the sandbox fetched through pxcore's inbound SOCKS5 port: with a line connected, its bytes
// travel the line. The page's text; none when no answer came or the answer was an error.
inline std::optional<QByteArray> fetchThroughInbound(const SandboxProcess& sandbox, quint16 inbound, const QString& path)
{
    QNetworkAccessManager proxied;
    proxied.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), inbound));
    QNetworkRequest request(QUrl(sandbox.apiOrigin + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(sandbox.caFile);
    request.setSslConfiguration(tls);
    QNetworkReply* page = proxied.get(request);
    const bool answered = QSignalSpy(page, &QNetworkReply::finished).wait(20000);
    page->deleteLater();
    if (!answered || page->error() != QNetworkReply::NoError)
        return std::nullopt;
    return page->readAll();
}

// The process-proxy component's table of proxied process names.
inline QStringList proxiedProcesses()
{
    netvane::host::MethodChannel component(
        ServiceRegistry::instance().find<netvane::host::PluginHost>().programRegistrar(), "px_process_plugin");
    const auto listed = testing::waitFor(netvane::host::invokeMethod(component, "listProcesses"));
    QStringList names;
    if (listed && listed->succeeded()) {
        for (const auto& name : *listed->value.getIf<netvane::host::EncodableList>())
            names.append(QString::fromStdString(*name.getIf<std::string>()));
    }
    return names;
}

} // namespace testing
