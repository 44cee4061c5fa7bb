#pragma once

#include "base/Outcome.h"
#include "netvane_host/MethodChannel.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

// The program's client of the "px_plugin" channel: binds the proxy core, starts the whole-machine
// tunnel from a freshly written configuration file, and stops it.
class PxPlugin
{
public:
    static constexpr auto channelName = "px_plugin";
    static constexpr auto configFileName = "config.conf";
    static constexpr auto adapterName = "netvane";
    static constexpr auto adapterAddress = "10.0.0.1";
    static constexpr auto adapterNetmask = "255.255.255.252";
    static constexpr auto adapterGateway = "10.0.0.2";
    static constexpr int adapterMtu = 1400;

    // What one start of the tunnel is made of.
    struct TunnelConfig
    {
        QString host;
        int port = 0;
        QString username;
        QString password;
        QStringList dnsServers;
        QStringList ipCidrBypass;
        QStringList domainKeywordBypass;
        bool udpOverTcp = false;
    };

    // Talks through the program's registrar (see ProgramChannels).
    PxPlugin();

    // The plug-in's "loadLibrary" answer; an absent reply, another type or a failed call count as false.
    QCoro::Task<bool> loadLibrary();

    // Writes the configuration file, then asks the plug-in to start the core with it. Succeeds with the
    // plug-in's reply as it came ("OK" means started; anything else, or no text, means not started);
    // fails, without calling the channel, when the file cannot be built or written.
    QCoro::Task<Outcome<std::optional<QString>>> startProxy(QString host, int port, QString username,
                                                            QString password, QStringList dnsServers,
                                                            QStringList ipCidrBypass,
                                                            QStringList domainKeywordBypass, bool udpOverTcp);

    // Whether the core still carries the line (it runs and its upstream answers): a boolean reply; fails
    // when the call fails or the reply is of another type, for the caller cannot tell then.
    QCoro::Task<Outcome<bool>> isRunning();
    // Completes with true as soon as the core's engine ends by itself (the line is down), with false
    // once the tunnel is stopped or when the core cannot tell.
    QCoro::Task<Outcome<bool>> waitForEnd();

    // Completes once the plug-in has answered "stopProxy"; its reply is not read.
    QCoro::Task<Outcome<void>> stopProxy();

    // The configuration file's full path in the application-support directory; creates nothing but that
    // folder. Empty when the folder is not available.
    QString createFile() const;

    // The configuration text, byte for byte; fails for values that would change the file's structure.
    static Outcome<QByteArray> buildConfig(const TunnelConfig& config);

private:
    netvane::host::MethodChannel channel;
};
