// netvane-sandbox: the service in miniature on loopback, for trying the program and for its end-to-end tests.
#include "ApiRoutes.h"
#include "Certificates.h"
#include "ControlRoutes.h"
#include "Gateway.h"
#include "HttpService.h"
#include "Output.h"
#include "PasswordHash.h"
#include "Seed.h"
#include "ServiceState.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>
#include <memory>

using namespace sandbox;

namespace
{

// The help texts in main() repeat these three numbers, so change both together.
constexpr quint16 defaultApiPort = 47443;
constexpr quint16 defaultControlPort = 47444;
constexpr quint16 defaultGatewayPort = 31212;

// Returns the exit code, so main() can print the reason and leave in one statement.
int fail(const QString& message)
{
    std::fprintf(stderr, "netvane-sandbox: %s\n", qPrintable(message));
    return 1;
}

// An empty result means that the text is no valid port, while 0 is a valid answer that lets the
// system choose. A port given by hand wins over --free-ports.
std::optional<quint16> portOption(const QCommandLineParser& options, const QString& name, quint16 fallback,
                                  bool freePorts)
{
    if (!options.isSet(name))
        return freePorts ? 0 : fallback;
    bool ok = false;
    // "abc" and "-1" fail in toUInt, 70000 fails the range check.
    const uint port = options.value(name).toUInt(&ok);
    return ok && port <= 65535 ? std::optional<quint16>(static_cast<quint16>(port)) : std::nullopt;
}

// Loopback, or a documentation range that only a test's own network namespaces use.
bool isAllowedListenAddress(const QHostAddress& address)
{
    if (address == QHostAddress(QHostAddress::LocalHost))
        return true;
    for (const char* range : {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}) {
        if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(range))))
            return true;
    }
    return false;
}

} // namespace

// The order of the steps matters. The API port is bound first because its number is part of the
// origin, which the seed's links need. The seed then says which purchased IPs to listen on, and
// the ports they really got go into the data that ServiceState is built from. Routes and the
// gateway's start come after that, since they use the state. Until the event loop runs, a failure
// ends the program with a message and exit code 1.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Must come before writableLocation below, because the default data folder contains the
    // application's name.
    QCoreApplication::setApplicationName("netvane-sandbox");

    QCommandLineParser options;
    options.setApplicationDescription("A local stand-in of the NETVANE service: HTTPS API, web pages, SOCKS5 lines.");
    options.addHelpOption();
    options.addOptions({
        {"data", "Folder for the CA and the server certificate.", "folder"},
        {"seed", "Seed data file (default: the built-in seed).", "file"},
        {"api-port", "HTTPS API port (default 47443).", "port"},
        {"control-port", "Test control port (default 47444).", "port"},
        {"gateway-port", "Dynamic-residential gateway port (default 31212).", "port"},
        {"free-ports", "Let the system choose every port not given, purchased IPs' included."},
        {"listen", "Address of the API and the gateway: 127.0.0.1 (default), or a test address "
                   "(192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24) inside a test's network namespace.", "address"},
        {"ip-network", "Give the purchased IPs addresses of this /24 test network (the seed's last number kept) "
                       "instead of their loopback ones; they must exist on the machine.", "network"},
        {"hash-password", "Read a password from standard input, print its stored form and exit."},
    });
    // Ends the program by itself on --help or an unknown option.
    options.process(app);

    // Handled before any port is bound or file written. The password comes through standard input,
    // which keeps it out of the process list, and readLine drops the line end.
    if (options.isSet("hash-password")) {
        const QString password = QTextStream(stdin).readLine();
        say(hashPassword(password));
        return 0;
    }

    const bool freePorts = options.isSet("free-ports");
    const auto apiPort = portOption(options, "api-port", defaultApiPort, freePorts);
    const auto controlPort = portOption(options, "control-port", defaultControlPort, freePorts);
    const auto gatewayPort = portOption(options, "gateway-port", defaultGatewayPort, freePorts);
    // Tests whether there is a value, not whether it is zero: port 0 passes.
    if (!apiPort || !controlPort || !gatewayPort)
        return fail("a port must be a number from 0 to 65535");

    const QString listenText = options.isSet("listen") ? options.value("listen") : QStringLiteral("127.0.0.1");
    const QHostAddress listenAddress(listenText);
    if (!isAllowedListenAddress(listenAddress))
        return fail(QStringLiteral("--listen takes 127.0.0.1 or a test address, not %1").arg(listenText));
    const QString host = listenAddress.toString();
    std::optional<QString> ipNetwork;
    if (options.isSet("ip-network")) {
        const auto network = QHostAddress::parseSubnet(options.value("ip-network"));
        // Text that is no subnet gives a prefix length of -1 and fails the first test. Loopback
        // needs its own test because isAllowedListenAddress accepts 127.0.0.1.
        if (network.second != 24 || !isAllowedListenAddress(network.first) || network.first.isLoopback())
            return fail(QStringLiteral("--ip-network takes a /24 test network, not %1").arg(options.value("ip-network")));
        ipNetwork = network.first.toString().section('.', 0, 2) + '.';
    }
    // The purchased IPs where the machine has them: the seed's loopback ones, or the test network's.
    const auto placed = [ipNetwork](Seed data) {
        for (Account& account : data.accounts) {
            for (PurchasedIp& ip : account.ips) {
                if (ipNetwork)
                    ip.ip = *ipNetwork + ip.ip.section('.', 3, 3);
            }
        }
        return data;
    };

    const QString dataFolder = options.isSet("data")
                                   ? options.value("data")
                                   : QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QString error;
    const std::optional<ServerIdentity> identity = loadOrCreateIdentity(dataFolder, &error, host);
    if (!identity)
        return fail(error);

    HttpService api("API");
    // The certificate is set before the port opens, so the first connection already finds it.
    api.sslSetup(identity->certificate, identity->key);
    const quint16 apiBound = api.listen(listenAddress, *apiPort);
    if (apiBound == 0)
        return fail(QStringLiteral("cannot listen on %1:%2").arg(host).arg(*apiPort));
    // Uses the port that was really bound: with --free-ports the requested one is 0 and would give
    // useless links.
    const QString origin = QStringLiteral("https://%1:%2").arg(host).arg(apiBound);

    // The path starting with ":/" is a Qt resource built into the program, so no file is needed by
    // default.
    const QString seedPath = options.isSet("seed") ? options.value("seed") : QStringLiteral(":/seed.json");
    QFile seedFile(seedPath);
    if (!seedFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read the seed file %1").arg(seedPath));
    // Kept as text because the reset callback below parses it again.
    const QByteArray seedText = seedFile.readAll();
    std::optional<Seed> seed = parseSeed(seedText, origin, &error);
    if (!seed)
        return fail(QStringLiteral("%1: %2").arg(seedPath, error));
    // Needed before the listeners open, as they bind to these addresses.
    seed = placed(*seed);

    // Still empty here, because the state needs ports that are known once the gateway listens. The
    // callbacks therefore capture the pointer by reference and must not run before it is filled.
    // Declared ahead of the gateway so that it is destroyed after it.
    std::unique_ptr<ServiceState> state;
    Gateway gateway([&state](const QString& account, int64_t bytes) { return state->bill(account, bytes); });
    std::string listenError;
    const quint16 gatewayBound = gateway.listen(
        host.toStdString(), *gatewayPort,
        [&state](const std::string& username, const std::string& password) -> std::optional<Gateway::Grant> {
            // The grant carries the account's name; those for purchased IPs further down are left
            // empty.
            const std::optional<QString> account = state->authorizeDynamic(username, password);
            return account ? std::optional<Gateway::Grant>(Gateway::Grant{*account}) : std::nullopt;
        },
        &listenError);
    if (gatewayBound == 0)
        return fail(QStringLiteral("cannot listen on %1:%2: %3").arg(host).arg(*gatewayPort).arg(listenError.c_str()));

    // Each purchased IP listens on its own loopback address; the lists show the port it really got.
    QHash<qint64, int> ipPorts;
    for (const Account& account : seed->accounts) {
        for (const PurchasedIp& ip : account.ips) {
            // Copied out because the callback outlives the loop and must not refer to `ip`.
            const qint64 cbiId = ip.cbiId;
            // --free-ports overrides the seed's port numbers too.
            const quint16 port = gateway.listen(
                ip.ip.toStdString(), freePorts ? 0 : static_cast<quint16>(ip.port),
                [&state, cbiId](const std::string& username,
                                const std::string& password) -> std::optional<Gateway::Grant> {
                    return state->authorizePurchased(cbiId, username, password) ? std::optional(Gateway::Grant{})
                                                                                : std::nullopt;
                },
                &listenError);
            // One IP that cannot be bound stops the whole start, so the lists do not show an IP
            // that nobody answers on.
            if (port == 0)
                return fail(QStringLiteral("cannot listen on %1:%2: %3").arg(ip.ip).arg(ip.port).arg(listenError.c_str()));
            ipPorts.insert(cbiId, port);
        }
    }
    // Captures by value because the reset callback keeps a copy. After a reset the fresh seed
    // again names its own ports, and this puts back those that the open listeners hold.
    const auto withPorts = [ipPorts, placed](Seed data) {
        data = placed(std::move(data));
        for (Account& account : data.accounts) {
            for (PurchasedIp& ip : account.ips)
                ip.port = ipPorts.value(ip.cbiId, ip.port);
        }
        return data;
    };
    // From here on the callbacks above have a state to work on.
    state = std::make_unique<ServiceState>(withPorts(*seed));

    HttpService control("CONTROL");
    const quint16 controlBound = control.listen(QHostAddress::LocalHost, *controlPort);
    if (controlBound == 0)
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(*controlPort));

    installApiRoutes(api, *state, origin);
    // Parses the text anew instead of copying the first seed, so expiries count from the moment of
    // the reset. The origin is the same, since the API port does not change while the program
    // runs.
    installControlRoutes(control, api, *state, [seedText, origin, withPorts] {
        return withPorts(parseSeed(seedText, origin, nullptr).value_or(Seed{}));
    });
    // Must stay after the state is created, because the gateway's callbacks use it without
    // checking for null.
    gateway.start();

    say("NETVANE sandbox");
    say("  API      " + origin);
    say(QStringLiteral("  Control  http://127.0.0.1:%1").arg(controlBound));
    say(QStringLiteral("  Gateway  socks5://%1:%2").arg(host).arg(gatewayBound));
    say("  CA       " + identity->caFile);
    // Read back from the state rather than from the seed, so the printed ports are the bound ones.
    for (const PurchasedIp& ip : state->allIps())
        say(QStringLiteral("  IP %1  socks5://%2:%3").arg(ip.cbiId).arg(ip.ip).arg(ip.port));
    // Comes last, with every port bound and the routes installed, so a script that starts the
    // program can wait for this line.
    say("Ready.");
    return QCoreApplication::exec();
}
