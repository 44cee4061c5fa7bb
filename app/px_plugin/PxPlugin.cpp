/*
 * Turns tunnel settings into a configuration file and drives the proxy core over a method channel.
 * startProxy builds the text, writes it to the application-support folder and only then sends the
 * file's path to the plug-in. The channel calls are coroutines that wait for the reply and turn a
 * failed one into a failed Outcome, except loadLibrary, which logs it and answers false.
 * ProgramChannels::registrar must be set before an object is constructed, and SupportFiles::path
 * before the file's path is asked for.
 */
#include "PxPlugin.h"

#include "ChannelCall.h"
#include "ProgramChannels.h"
#include "base/AtomicFile.h"
#include "base/log.h"
#include "platform/SupportFiles.h"

using netvane::host::EncodableMap;
using netvane::host::MethodReply;

namespace
{

// Each setting is one line of the file, so a break inside a value would end its line early and
// make the rest a line of its own.
bool breaksLine(const QString& value)
{
    return value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n'));
}

// Host, user name and password share one comma-separated line, where a comma would shift the later
// fields: the password "a,b" would be read as two fields.
bool breaksField(const QString& value)
{
    return breaksLine(value) || value.contains(QLatin1Char(','));
}

} // namespace

PxPlugin::PxPlugin() : channel(ProgramChannels::registrar(), channelName) {}

Outcome<QByteArray> PxPlugin::buildConfig(const TunnelConfig& config)
{
    if (breaksField(config.host) || breaksField(config.username) || breaksField(config.password))
        return Outcome<QByteArray>::failure(
            QStringLiteral("the upstream host, user name or password holds a comma or a line break"));
    // Walking pointers avoids copying the three lists.
    for (const QStringList* list : {&config.dnsServers, &config.ipCidrBypass, &config.domainKeywordBypass}) {
        for (const QString& entry : *list) {
            if (breaksLine(entry))
                return Outcome<QByteArray>::failure(QStringLiteral("a DNS server or bypass entry holds a line break"));
        }
    }

    // The order matters, as each setting belongs to the section header above it. The
    // multi-argument arg() fills all places in one pass, so a "%1" inside a user name or password
    // stays as written instead of being replaced by a later value.
    QStringList lines{
        QStringLiteral("[Env]"),
        QStringLiteral("DATAGRAM_BUFFER_SIZE=4"),
        QStringLiteral("[General]"),
        QStringLiteral("loglevel = error"),
        QStringLiteral("always-fake-ip = *"),
        QStringLiteral("dns-server=") + config.dnsServers.join(QLatin1Char(',')),
        QStringLiteral("tun = %1,%2,%3,%4,%5")
            .arg(QLatin1String(adapterName), QLatin1String(adapterAddress), QLatin1String(adapterNetmask),
                 QLatin1String(adapterGateway), QString::number(adapterMtu)),
        QStringLiteral("[Proxy]"),
        QStringLiteral("Direct = direct"),
        QStringLiteral("Socks = socks,%1,%2,username = %3,password = %4,udp-over-tcp = %5")
            .arg(config.host, QString::number(config.port), config.username, config.password,
                 config.udpOverTcp ? QStringLiteral("true") : QStringLiteral("false")),
        QStringLiteral("[Rule]"),
    };
    for (const QString& entry : config.ipCidrBypass)
        lines << QStringLiteral("IP-CIDR,") + entry.trimmed() + QStringLiteral(",Direct");
    for (const QString& entry : config.domainKeywordBypass)
        lines << QStringLiteral("DOMAIN-KEYWORD,") + entry.trimmed() + QStringLiteral(",Direct");
    // Comes after the bypass rules: they name Direct for what they match, this line names Socks
    // for the rest.
    lines << QStringLiteral("FINAL, Socks");

    QByteArray text;
    // Every line ends in a single "\n", the last one included, on each platform.
    for (const QString& line : lines)
        text += line.toUtf8() + '\n';
    return Outcome<QByteArray>::success(text);
}

QString PxPlugin::createFile() const
{
    return SupportFiles::path(QLatin1String(configFileName));
}

QCoro::Task<bool> PxPlugin::loadLibrary()
{
    const MethodReply reply = co_await netvane::host::invokeMethod(channel, "loadLibrary");
    if (!reply.succeeded()) {
        log().error(QStringLiteral("px_plugin loadLibrary failed: %1").arg(QString::fromStdString(reply.describe())));
        co_return false;
    }
    // getIf gives null for a value of another type, so the pointer is tested before it is read.
    const bool* loaded = reply.value.getIf<bool>();
    co_return loaded && *loaded;
}

QCoro::Task<Outcome<std::optional<QString>>> PxPlugin::startProxy(QString host, int port, QString username,
                                                                  QString password, QStringList dnsServers,
                                                                  QStringList ipCidrBypass,
                                                                  QStringList domainKeywordBypass, bool udpOverTcp)
{
    using Result = Outcome<std::optional<QString>>;
    // The braces fill TunnelConfig by position, so the order must follow its fields. Swapping two
    // of the neighbouring string lists would still compile and send entries to the wrong rules.
    const auto text = buildConfig({host, port, username, password, dnsServers, ipCidrBypass, domainKeywordBypass,
                                   udpOverTcp});
    if (!text.succeeded())
        co_return Result::failure(text.error());
    const QString path = createFile();
    if (path.isEmpty())
        co_return Result::failure(QStringLiteral("the application-support directory is not available"));
    const auto written = AtomicFile::write(path, text.value());
    if (!written.succeeded())
        co_return Result::failure(written.error());

    const EncodableMap arguments{{"configPath", path.toStdString()}};
    const MethodReply reply = co_await netvane::host::invokeMethod(channel, "startProxy", arguments);
    if (!reply.succeeded())
        co_return Result::failure(QString::fromStdString(reply.describe()));
    // Points into reply, which therefore has to stay alive until the text is copied. An answer
    // without text is still a success, holding nullopt.
    const std::string* answer = reply.value.getIf<std::string>();
    co_return Result::success(answer ? std::optional<QString>(QString::fromStdString(*answer)) : std::nullopt);
}

QCoro::Task<Outcome<bool>> PxPlugin::isRunning()
{
    const MethodReply reply = co_await netvane::host::invokeMethod(channel, "isRunning");
    if (!reply.succeeded())
        co_return Outcome<bool>::failure(QString::fromStdString(reply.describe()));
    const bool* running = reply.value.getIf<bool>();
    // Not folded into false as in loadLibrary, because false is a real answer here.
    if (!running)
        co_return Outcome<bool>::failure(QStringLiteral("isRunning answered something else than a boolean"));
    co_return Outcome<bool>::success(*running);
}

// Stays suspended until the plug-in replies, which can take as long as the tunnel is up.
QCoro::Task<Outcome<bool>> PxPlugin::waitForEnd()
{
    const MethodReply reply = co_await netvane::host::invokeMethod(channel, "waitForEnd");
    if (!reply.succeeded())
        co_return Outcome<bool>::failure(QString::fromStdString(reply.describe()));
    const bool* ended = reply.value.getIf<bool>();
    co_return ended ? Outcome<bool>::success(*ended)
                    : Outcome<bool>::failure(QStringLiteral("waitForEnd answered something else than a boolean"));
}

QCoro::Task<Outcome<void>> PxPlugin::stopProxy()
{
    const MethodReply reply = co_await netvane::host::invokeMethod(channel, "stopProxy");
    if (!reply.succeeded())
        co_return Outcome<void>::failure(QString::fromStdString(reply.describe()));
    // Even a reply holding false ends here as success; only a failed call is a failure.
    co_return Outcome<void>::success();
}
