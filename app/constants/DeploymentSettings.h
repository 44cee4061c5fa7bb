#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// Where this copy of the program finds its service. Built-in defaults come from the build; a
// "netvane.ini" beside the program overrides any of them:
//
//   [service]
//   origin=https://api.example.net        ; API base URL and root of the web pages (https only)
//   gatewayHost=gw.example.net            ; dynamic-residential proxy gateway
//   gatewayPort=31212                     ; its port (another only for test and sandbox deployments)
//   bypassApiHost=api.example.net         ; the three hosts the tunnel sends around the proxy
//   bypassTestApiHost=test-api.example.net
//   bypassWebHost=www.example.net
//   channelCode=0ec819
//   extraCaFile=/path/to/ca.pem           ; an extra CA certificate to trust (relative: beside the program)
struct DeploymentSettings
{
    static constexpr auto fileName = "netvane.ini";

    QUrl origin;
    QString gatewayHost;
    quint16 gatewayPort = 31212;
    QString bypassApiHost;
    QString bypassTestApiHost;
    QString bypassWebHost;
    QString channelCode;
    QString extraCaFile;

    // API host, test API host and web-site host, in this order.
    QStringList bypassHosts() const { return {bypassApiHost, bypassTestApiHost, bypassWebHost}; }

    static DeploymentSettings builtIn();
    // The built-in values overridden by the file, where it exists. A value that is not usable (an origin
    // that is not an https address, an empty host) is ignored with an error in the log.
    static DeploymentSettings load(const QString& iniPath);
    // The settings file's place: beside the program.
    static QString besideProgram();
};
