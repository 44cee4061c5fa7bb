#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <memory>
#include <vector>

#include <unistd.h>

// A small network of our own, in network namespaces that it makes and removes, with nothing that
// leads off the machine:
//
//   client 192.0.2.2 ── 192.0.2.1 router 203.0.113.1 ── web 203.0.113.2, 203.0.113.3
//          2001:db8::2   2001:db8::1   2001:db8:1::1      2001:db8:1::2
//
// and, when asked for (setUpGuest), a guest behind the client, which the client routes and
// masquerades as a host does for its containers and virtual machines:
//
//   guest 198.51.100.2 ── 198.51.100.1 client
//         2001:db8:2::2   2001:db8:2::1
//
// The router runs the upstream SOCKS5 proxy (microsocks on 192.0.2.1:1080, user "u", password "p")
// and a DNS server (dnsmasq on 192.0.2.1, every name under .test is 203.0.113.2, queries logged);
// the web host answers HTTP on port 80, over IPv4 and IPv6, with the address it sees the client at
// ("peer <address>"). The client's resolver is the router's DNS server. A table in the client counts
// every packet that leaves it by its link: to anywhere outside the test ranges (and drops those), to
// the web host over TCP, over UDP, and over IPv6 (to the router, and to the web host's network).
namespace testing
{

class NetnsLab
{
public:
    NetnsLab() : prefix(QStringLiteral("nv%1").arg(getpid()))
    {
        client = prefix + "c";
        router = prefix + "r";
        web = prefix + "w";
        guest = prefix + "g";
    }

    ~NetnsLab()
    {
        for (auto& process : processes) {
            process->kill();
            process->waitForFinished(3000);
        }
        for (const QString& name : {client, router, web})
            remove(name);
        if (withGuest)
            remove(guest);
    }

    // Empty when the network is up, else why not; unavailable tells when this machine cannot have
    // one at all (not root, no namespaces), which tests take as a reason to skip.
    QString setUp()
    {
        unavailable = true;
        if (geteuid() != 0)
            return QStringLiteral("network namespaces need root");
        removeLeftovers();
        for (const QString& name : {client, router, web}) {
            if (!run({"ip", "netns", "add", name}))
                return QStringLiteral("cannot make network namespaces");
            inNs(name, {"ip", "link", "set", "lo", "up"});
        }
        unavailable = false;
        const QStringList steps[] = {
            {"ip", "link", "add", prefix + "c0", "netns", client, "type", "veth", "peer", "name", prefix + "r0",
             "netns", router},
            {"ip", "link", "add", prefix + "r1", "netns", router, "type", "veth", "peer", "name", prefix + "w0",
             "netns", web},
            {"ip", "-n", client, "addr", "add", "192.0.2.2/24", "dev", prefix + "c0"},
            {"ip", "-n", client, "addr", "add", "2001:db8::2/64", "dev", prefix + "c0", "nodad"},
            {"ip", "-n", client, "link", "set", prefix + "c0", "up"},
            {"ip", "-n", client, "route", "add", "default", "via", "192.0.2.1"},
            {"ip", "-n", client, "-6", "route", "add", "default", "via", "2001:db8::1"},
            {"ip", "-n", router, "addr", "add", "192.0.2.1/24", "dev", prefix + "r0"},
            {"ip", "-n", router, "addr", "add", "2001:db8::1/64", "dev", prefix + "r0", "nodad"},
            {"ip", "-n", router, "link", "set", prefix + "r0", "up"},
            {"ip", "-n", router, "addr", "add", "203.0.113.1/24", "dev", prefix + "r1"},
            {"ip", "-n", router, "addr", "add", "2001:db8:1::1/64", "dev", prefix + "r1", "nodad"},
            {"ip", "-n", router, "link", "set", prefix + "r1", "up"},
            {"ip", "-n", web, "addr", "add", "203.0.113.2/24", "dev", prefix + "w0"},
            {"ip", "-n", web, "addr", "add", "203.0.113.3/24", "dev", prefix + "w0"},
            {"ip", "-n", web, "addr", "add", "2001:db8:1::2/64", "dev", prefix + "w0", "nodad"},
            {"ip", "-n", web, "link", "set", prefix + "w0", "up"},
            {"ip", "-n", web, "route", "add", "default", "via", "203.0.113.1"},
            {"ip", "-n", web, "-6", "route", "add", "default", "via", "2001:db8:1::1"},
            {"ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
            {"ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"},
        };
        for (const QStringList& step : steps) {
            if (!run(step))
                return QStringLiteral("cannot build the test network: ") + step.join(' ') + ": " + lastError;
        }
        for (const QString& name : {client, router}) {
            QDir().mkpath(QStringLiteral("/etc/netns/") + name);
            QFile resolver(QStringLiteral("/etc/netns/") + name + "/resolv.conf");
            if (!resolver.open(QIODevice::WriteOnly) || resolver.write("nameserver 192.0.2.1\n") < 0)
                return QStringLiteral("cannot write the namespace's resolver file");
        }
        if (!run({"ip", "netns", "exec", client, "nft", "-f", "-"}, guardRules()))
            return QStringLiteral("cannot install the client's guard table: ") + lastError;

        const QString responder =
            script("peer.sh", "read line\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\npeer %s\\n' \"$SOCAT_PEERADDR\"\n");
        dnsLog = files.filePath("dns.log");
        startIn(router, {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--log-queries",
                         "--log-facility=" + dnsLog, "--listen-address=192.0.2.1", "--bind-interfaces",
                         "--address=/test/203.0.113.2", "--pid-file=" + files.filePath("dnsmasq.pid")});
        // microsocks logs every connection: unread, its output would fill the pipe and stop it after a few hundred.
        upstream = start(
            "ip", {"netns", "exec", router, "microsocks", "-i", "192.0.2.1", "-p", "1080", "-u", "u", "-P", "p"}, true);
        startIn(web, {"socat", "TCP-LISTEN:80,fork,reuseaddr", "EXEC:" + responder});
        startIn(web, {"socat", "TCP6-LISTEN:80,ipv6only=1,fork,reuseaddr", "EXEC:" + responder});
        for (int waited = 0; waited < 50; ++waited) {
            // The client's link-local address comes after duplicate address detection, and changes
            // what networkState lists: the network is ready once it is there.
            if (inNs(router, {"ss", "-ltn", "sport", "=", "1080"}).contains("1080") &&
                inNs(web, {"ss", "-ltnH", "sport", "=", "80"}).count('\n') >= 2 &&
                inNs(client, {"ip", "-6", "address", "show", "scope", "link", "-tentative"}).contains("fe80") &&
                inNs(client, {"ip", "-6", "route", "show", "table", "local"}).contains("local fe80"))
                return {};
            QThread::msleep(100);
        }
        return QStringLiteral("the test network's servers did not start");
    }

    // The guest namespace behind the client (after setUp): the client forwards for it and masquerades
    // what it sends, the guest's resolver is the router's DNS server. Empty when it is up, else why not.
    QString setUpGuest()
    {
        if (!run({"ip", "netns", "add", guest}))
            return QStringLiteral("cannot make the guest's namespace");
        withGuest = true;
        const QStringList steps[] = {
            {"ip", "-n", guest, "link", "set", "lo", "up"},
            {"ip", "link", "add", prefix + "c1", "netns", client, "type", "veth", "peer", "name", prefix + "g0",
             "netns", guest},
            {"ip", "-n", client, "addr", "add", "198.51.100.1/24", "dev", prefix + "c1"},
            {"ip", "-n", client, "addr", "add", "2001:db8:2::1/64", "dev", prefix + "c1", "nodad"},
            {"ip", "-n", client, "link", "set", prefix + "c1", "up"},
            {"ip", "-n", guest, "addr", "add", "198.51.100.2/24", "dev", prefix + "g0"},
            {"ip", "-n", guest, "addr", "add", "2001:db8:2::2/64", "dev", prefix + "g0", "nodad"},
            {"ip", "-n", guest, "link", "set", prefix + "g0", "up"},
            {"ip", "-n", guest, "route", "add", "default", "via", "198.51.100.1"},
            {"ip", "-n", guest, "-6", "route", "add", "default", "via", "2001:db8:2::1"},
            {"ip", "netns", "exec", client, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
            {"ip", "netns", "exec", client, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"},
        };
        for (const QStringList& step : steps) {
            if (!run(step))
                return QStringLiteral("cannot build the guest's network: ") + step.join(' ') + ": " + lastError;
        }
        if (!run({"ip", "netns", "exec", client, "nft", "-f", "-"},
                 "table inet labnat {\n  chain out {\n    type nat hook postrouting priority srcnat; policy accept;\n"
                 "    ip saddr 198.51.100.0/24 ip daddr != 198.51.100.0/24 masquerade\n"
                 "    ip6 saddr 2001:db8:2::/64 ip6 daddr != 2001:db8:2::/64 masquerade\n  }\n}\n"))
            return QStringLiteral("cannot install the client's masquerade: ") + lastError;
        QDir().mkpath(QStringLiteral("/etc/netns/") + guest);
        QFile resolver(QStringLiteral("/etc/netns/") + guest + "/resolv.conf");
        if (!resolver.open(QIODevice::WriteOnly) || resolver.write("nameserver 192.0.2.1\n") < 0)
            return QStringLiteral("cannot write the guest's resolver file");
        // Ready once the client's link-local address on the guest's link is there (see setUp).
        const QString link = prefix + "c1";
        for (int waited = 0; waited < 50; ++waited) {
            if (inNs(client, {"ip", "-6", "address", "show", "dev", link, "scope", "link", "-tentative"})
                    .contains("fe80") &&
                inNs(client, {"ip", "-6", "route", "show", "table", "local", "dev", link}).contains("local fe80"))
                return {};
            QThread::msleep(100);
        }
        return QStringLiteral("the guest's link did not come up");
    }

    // A shell script of the lab's, for socat's EXEC: its path.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString path = files.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // What a UDP responder that answers with the address it sees runs (socat's EXEC). It takes the
    // datagram first: a script that ended before socat handed it over would make socat fail on the
    // closed pipe and drop the answer.
    QString udpPeerScript()
    {
        return script("udp-peer.sh", "head -c1 >/dev/null\nprintf 'peer %s\\n' \"$SOCAT_PEERADDR\"\n");
    }

    // A program in a namespace, kept running until the lab ends (or killed earlier by the caller).
    QProcess* startIn(const QString& ns, const QStringList& command, const QStringList& environment = {})
    {
        QStringList arguments{"netns", "exec", ns};
        if (!environment.isEmpty())
            arguments << "env" << environment;
        return start("ip", arguments + command);
    }

    // As startIn, but entering the network namespace only: "ip netns exec" mounts a /sys of its own,
    // without the machine's cgroup tree, and a resolver file; this keeps the machine's.
    QProcess* startInNetwork(const QString& ns, const QStringList& command)
    {
        return start("nsenter", QStringList{"--net=/run/netns/" + ns} + command);
    }

    QProcess* start(const QString& program, const QStringList& arguments, bool discardOutput = false)
    {
        auto process = std::make_unique<QProcess>();
        process->setProgram(program);
        process->setArguments(arguments);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        if (discardOutput) {
            process->setStandardOutputFile(QProcess::nullDevice());
            process->setStandardErrorFile(QProcess::nullDevice());
        }
        process->start();
        process->waitForStarted(5000);
        processes.push_back(std::move(process));
        return processes.back().get();
    }

    // Standard output of a command in a namespace (empty when it failed).
    QString inNs(const QString& ns, const QStringList& command, int timeoutMs = 10000)
    {
        QProcess process;
        process.start("ip", QStringList{"netns", "exec", ns} + command);
        process.waitForFinished(timeoutMs);
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // What the web host answered an ordinary client in the client namespace: "peer <address>", or
    // empty when the connection failed.
    QString fetch(const QString& host, const QStringList& options = {}) { return fetchFrom(client, host, options); }

    // The same from the namespace ns (the guest's, say).
    QString fetchFrom(const QString& ns, const QString& host, const QStringList& options = {})
    {
        return inNs(ns,
                    QStringList{"curl", "-s", "--max-time", "4"} + options +
                        QStringList{QStringLiteral("http://%1/").arg(host)})
            .trimmed();
    }

    // The client's network state that must be the same before a start and after a stop: nftables,
    // rules and routes of both families in every table, links and addresses.
    QString networkState()
    {
        return inNs(client, {"nft", "list", "ruleset"}).remove(QRegularExpression("counter packets \\d+ bytes \\d+")) +
               inNs(client, {"ip", "rule"}) + inNs(client, {"ip", "-6", "rule"}) +
               inNs(client, {"ip", "route", "show", "table", "all"}) +
               inNs(client, {"ip", "-6", "route", "show", "table", "all"}) + inNs(client, {"ip", "link"}) +
               inNs(client, {"ip", "-brief", "address"});
    }

    // Packets the client's guard table counted, by its comment.
    qint64 counted(const QString& name)
    {
        const QString rules = inNs(client, {"nft", "list", "table", "inet", "labguard"});
        const QRegularExpression pattern("counter packets (\\d+) bytes \\d+ (drop )?comment \"" + name + "\"");
        const auto match = pattern.match(rules);
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

    QString dnsQueriesFromClient()
    {
        QFile log(dnsLog);
        log.open(QIODevice::ReadOnly);
        QStringList lines;
        for (const QString& line : QString::fromUtf8(log.readAll()).split('\n'))
            if (line.contains("from 192.0.2.2"))
                lines << line;
        return lines.join('\n');
    }

    bool run(const QStringList& command, const QByteArray& input = {})
    {
        QProcess process;
        process.start(command.first(), command.mid(1));
        if (!input.isEmpty()) {
            process.write(input);
            process.closeWriteChannel();
        }
        process.waitForFinished(10000);
        lastError = QString::fromUtf8(process.readAllStandardError()).trimmed();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString prefix;
    QString client;
    QString router;
    QString web;
    QString guest;
    QProcess* upstream = nullptr;
    QTemporaryDir files;
    QString dnsLog;
    QString lastError;
    bool unavailable = false;

private:
    bool withGuest = false;

    // A namespace of a lab and whatever still runs in it: the programs a lab starts may fork (socat's
    // fork option leaves a child per peer), and a child left running keeps the namespace alive.
    void remove(const QString& name)
    {
        for (const QString& pid : namespacePids(name))
            ::kill(pid.toInt(), SIGKILL);
        run({"ip", "netns", "del", name});
        QDir(QStringLiteral("/etc/netns/") + name).removeRecursively();
    }

    QStringList namespacePids(const QString& name)
    {
        QProcess process;
        process.start("ip", {"netns", "pids", name});
        process.waitForFinished(10000);
        return QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }

    // The namespaces of labs whose test program was killed before it could remove them.
    void removeLeftovers()
    {
        static const QRegularExpression ours(QStringLiteral("^nv([0-9]+)[crwg]$"));
        QProcess list;
        list.start("ip", {"netns", "list"});
        list.waitForFinished(10000);
        for (const QString& line : QString::fromUtf8(list.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            const QString name = line.section(' ', 0, 0);
            const QRegularExpressionMatch match = ours.match(name);
            if (match.hasMatch() && !QDir(QStringLiteral("/proc/") + match.captured(1)).exists())
                remove(name);
        }
    }

    // On the client's link only: what goes to a device of the client's own (loopback, a capture's
    // TUN device) leaves nothing. Postrouting, where a packet's device is the one it leaves by.
    QByteArray guardRules() const
    {
        return "table inet labguard {\n"
               "  chain out {\n"
               "    type filter hook postrouting priority 10; policy accept;\n"
               "    oifname != \"" +
               prefix.toUtf8() +
               "c0\" accept\n"
               "    ip daddr != { 127.0.0.0/8, 192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24 } counter drop "
               "comment \"outside\"\n"
               "    ip6 daddr != { ::1, 2001:db8::/32, fe80::/10, ff00::/8 } counter drop comment \"outside6\"\n"
               "    ip daddr 203.0.113.0/24 tcp dport 80 counter comment \"web\"\n"
               "    ip daddr 203.0.113.0/24 meta l4proto udp counter comment \"udp\"\n"
               "    ip6 daddr 2001:db8::1 meta l4proto { tcp, udp } counter comment \"ipv6\"\n"
               "    ip6 daddr 2001:db8:1::/64 meta l4proto tcp counter comment \"web6\"\n"
               "    ip6 daddr 2001:db8:1::/64 meta l4proto udp counter comment \"udp6\"\n"
               "  }\n"
               "}\n";
    }

    std::vector<std::unique_ptr<QProcess>> processes;
};

} // namespace testing
