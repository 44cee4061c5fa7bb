/*
 * Runs the proxy engine inside the test process and sends real TCP traffic through it. Client
 * sockets speak SOCKS5 or HTTP CONNECT to the engine's port, the engine goes through a microsocks
 * process or directly, and a small server on its own thread answers and records where connections
 * came from. That recorded address is how the tests tell the two routes apart. The clients use
 * blocking waits on the test thread, so the server needs a separate event loop to answer
 * meanwhile. initTestCase() must come first, since it picks the upstream port that configurations
 * use by default, and the engine is stopped after each test so that the next one can start it with
 * its own rules.
 */
#include "pxcore.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include <sys/resource.h>

namespace
{
constexpr auto user = "netvane";
constexpr auto password = "correct horse";

// Byte i is i % 251, so a lost, repeated or swapped block shows up: a shift by 4096 bytes changes
// the values, as 4096 % 251 is 80.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// Port 0 lets the system choose. The probe is destroyed on return, which releases the port for
// microsocks to bind, or leaves it closed for the tests that need a refused connection.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
} // namespace

// The destination: answers "GET <n>\n" with n pattern bytes, remembers who connected.
class Destination : public QObject
{
    Q_OBJECT

public:
    // Called from the test thread while connections are recorded on the destination's thread,
    // hence the lock and the returned copy.
    QStringList peers() const
    {
        QMutexLocker lock(&mutex);
        return seen;
    }

    // Written in listen() on the destination's thread. The blocking call in initTestCase() makes
    // sure that this has happened before the test thread reads it.
    quint16 port = 0;

public slots:
    // Has to run on the destination's own thread: the server and its sockets belong to the thread
    // that creates them and get their events from its loop.
    void listen()
    {
        server = new QTcpServer(this);
        server->listen(QHostAddress::AnyIPv4, 0);
        port = server->serverPort();
        connect(server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                {
                    // Recorded before a reply can be written, so a test that has received its
                    // bytes already finds this connection in lastPeer().
                    QMutexLocker lock(&mutex);
                    seen << socket->peerAddress().toString();
                }
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    // The request may arrive in pieces; without a full line, wait for the next
                    // readyRead.
                    if (!socket->canReadLine())
                        return;
                    const QByteArray line = socket->readLine().trimmed();
                    // For "GET 4096", mid(4) leaves "4096", so 4096 pattern bytes go out.
                    socket->write(pattern(line.mid(4).toLongLong()));
                    // Closes only after the queued bytes have been written, so the reply is not
                    // cut short.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    QTcpServer* server = nullptr;
    mutable QMutex mutex;
    QStringList seen;
};

class TestPxcore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    QThread destinationThread;
    // Owned here without a parent, because an object with a parent cannot be moved to another
    // thread; deleted in cleanupTestCase().
    Destination* destination = nullptr;
    QProcess upstream;
    quint16 upstreamPort = 0;

    // The rules go in front of FINAL, so each one must bring its own newline. Port 0 stands for
    // the running microsocks. Each call overwrites the same file.
    QString writeConfig(const QString& rules, const QString& secret = QLatin1String(password), quint16 port = 0)
    {
        const QString path = QDir(folder.path()).filePath(QStringLiteral("config.conf"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // The first arg() fills %1; the one with three strings then fills %2 to %4 in a single
        // pass, so a percent sign inside a secret or rule is not taken for a placeholder.
        file.write(QStringLiteral("[Env]\nDATAGRAM_BUFFER_SIZE=4\n[General]\nloglevel = error\nalways-fake-ip = *\n"
                                  "dns-server=223.5.5.5,223.6.6.6\n"
                                  "tun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\n"
                                  "Socks = socks,127.0.0.1,%1,username = %2,password = %3,udp-over-tcp = true\n"
                                  "[Rule]\n%4FINAL, Socks\n")
                       .arg(port ? port : upstreamPort)
                       .arg(QLatin1String(user), secret, rules)
                       .toUtf8());
        // The QFile is flushed and closed on return, before start() gets to read it.
        return path;
    }

    int start(const QString& path) { return start_proxy(0, path.toUtf8().constData()); }

    // A SOCKS5 CONNECT through the inbound; the reply code, or -1 when the exchange broke.
    int socksConnect(QTcpSocket& socket, const QByteArray& host, quint16 port)
    {
        // Asked for at each connection, since a listen address with port 0 may give another port
        // at every start.
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(pxcore_listen_port()));
        if (!socket.waitForConnected(3000))
            return -1;
        // Greeting: version 5, one method offered, method 0 for no authentication. The engine must
        // answer 05 00.
        socket.write(QByteArray("\x05\x01\x00", 3));
        if (!waitFor(socket, 2) || socket.read(2) != QByteArray("\x05\x00", 2))
            return -1;
        QByteArray request("\x05\x01\x00\x03", 4);
        request += static_cast<char>(host.size()) + host;
        // High byte first: port 8080 is 0x1f90 and goes out as 1f 90.
        request += static_cast<char>(port >> 8);
        request += static_cast<char>(port & 0xff);
        socket.write(request);
        // Four header bytes, an IPv4 address of four and a port of two make ten. Reading exactly
        // these leaves any tunnelled bytes for fetch().
        if (!waitFor(socket, 10))
            return -1;
        return static_cast<uint8_t>(socket.read(10).at(1));
    }

    QByteArray httpConnect(QTcpSocket& socket, const QByteArray& target)
    {
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(pxcore_listen_port()));
        if (!socket.waitForConnected(3000))
            return {};
        socket.write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
        }
        const QByteArray status = socket.readLine().trimmed();
        // Skips the remaining headers up to the blank line, so that what follows belongs to the
        // tunnel. A second of silence or a closed connection also ends it.
        while (socket.canReadLine() || socket.waitForReadyRead(1000))
            if (socket.readLine() == "\r\n")
                break;
        return status;
    }

    // Leaves the bytes in the buffer for the caller to read. The five seconds start again with
    // each arrival.
    static bool waitFor(QTcpSocket& socket, qint64 bytes)
    {
        while (socket.bytesAvailable() < bytes)
            if (!socket.waitForReadyRead(5000))
                return false;
        return true;
    }

    static QByteArray fetch(QTcpSocket& socket, qint64 size)
    {
        socket.write("GET " + QByteArray::number(size) + "\n");
        QByteArray received;
        // Buffered bytes are checked first, because waitForReadyRead() reports only new ones.
        // After five silent seconds the result is short and the caller's comparison fails.
        while (received.size() < size && (socket.bytesAvailable() || socket.waitForReadyRead(5000)))
            received += socket.readAll();
        return received;
    }

    QString lastPeer() const { return destination->peers().isEmpty() ? QString() : destination->peers().last(); }

private slots:
    void initTestCase()
    {
        qputenv("PXCORE_LISTEN", "127.0.0.1:0");
        // The relay on loopback only, also when run by hand: the capture is tst_capture's, in namespaces.
        qputenv("PXCORE_CAPTURE", "off");
        destination = new Destination;
        destination->moveToThread(&destinationThread);
        destinationThread.start();
        // Blocks until listen() has returned, so the port is known on the next line. The thread
        // must already be running, or this would wait forever.
        QMetaObject::invokeMethod(destination, &Destination::listen, Qt::BlockingQueuedConnection);
        QVERIFY(destination->port != 0);

        // microsocks sends its outgoing connections from 127.0.0.2, so the destination can tell
        // proxied connections from direct ones.
        upstreamPort = freePort();
        upstream.start(QStringLiteral("microsocks"), {"-i", "127.0.0.1", "-p", QString::number(upstreamPort), "-u",
                                                       QLatin1String(user), "-P", QLatin1String(password), "-b",
                                                       "127.0.0.2"});
        QVERIFY2(upstream.waitForStarted(), "microsocks is missing: scripts/install-deps installs it");
        // waitForStarted() only says that the process exists; this retries until its port accepts
        // connections.
        QTRY_VERIFY([this] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, upstreamPort);
            return probe.waitForConnected(200);
        }());
    }

    void cleanupTestCase()
    {
        stop_proxy(0);
        upstream.kill();
        upstream.waitForFinished();
        // The destination is deleted only after its thread has ended, so none of its handlers can
        // still be running.
        destinationThread.quit();
        destinationThread.wait();
        delete destination;
    }

    // Runs after a failed test too, and does no harm when nothing is running: stop_proxy() then
    // returns 0.
    void cleanup() { stop_proxy(0); }

    void socksAndHttpConnectCarryBytesThroughTheUpstream()
    {
        QCOMPARE(start(writeConfig({})), PXCORE_OK);
        QVERIFY(is_running(0));
        // 3,145,745 bytes: far more than one read delivers, and the odd 17 leave a partial block
        // at the end.
        const qint64 size = 3 * 1024 * 1024 + 17;
        {
            QTcpSocket socket;
            QCOMPARE(socksConnect(socket, "127.0.0.1", destination->port), 0);
            QCOMPARE(fetch(socket, size), pattern(size));
            QCOMPARE(lastPeer(), QStringLiteral("127.0.0.2"));
        }
        {
            QTcpSocket socket;
            QCOMPARE(httpConnect(socket, "127.0.0.1:" + QByteArray::number(destination->port)),
                     QByteArray("HTTP/1.1 200 Connection established"));
            QCOMPARE(fetch(socket, 4096), pattern(4096));
            QCOMPARE(lastPeer(), QStringLiteral("127.0.0.2"));
        }
    }

    void bypassRulesGoDirect_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QByteArray>("host");
        QTest::newRow("keyword, any case") << "DOMAIN-KEYWORD,LOCALHOST,Direct\n" << QByteArray("localhost");
        // socksConnect() sends this address as a name, so the engine has to recognise the text as
        // an IP address for the range to match.
        QTest::newRow("IPv4 range") << "IP-CIDR,127.0.0.0/8,Direct\n" << QByteArray("127.0.0.1");
    }

    void bypassRulesGoDirect()
    {
        QFETCH(QString, rule);
        QFETCH(QByteArray, host);
        QCOMPARE(start(writeConfig(rule)), PXCORE_OK);
        QTcpSocket socket;
        QCOMPARE(socksConnect(socket, host, destination->port), 0);
        QCOMPARE(fetch(socket, 1000), pattern(1000));
        QCOMPARE(lastPeer(), QStringLiteral("127.0.0.1"));
    }

    void failedRoutesAnswerWithTheProtocolsError()
    {
        QCOMPARE(start(writeConfig({})), PXCORE_OK);
        const quint16 closed = freePort();
        QTcpSocket socks;
        const int code = socksConnect(socks, "127.0.0.1", closed);
        // Any SOCKS error code will do, but -1 would mean that the engine gave no proper reply.
        QVERIFY2(code > 0, qPrintable(QString::number(code)));
        QTcpSocket http;
        QCOMPARE(httpConnect(http, "127.0.0.1:" + QByteArray::number(closed)), QByteArray("HTTP/1.1 502 Bad Gateway"));
        QTcpSocket bind;
        bind.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(pxcore_listen_port()));
        QVERIFY(bind.waitForConnected(3000));
        bind.write(QByteArray("\x05\x01\x00", 3));
        QVERIFY(waitFor(bind, 2));
        bind.read(2);
        bind.write(QByteArray("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
        QVERIFY(waitFor(bind, 2));
        QCOMPARE(bind.read(2), QByteArray("\x05\x07", 2));
    }

    // "127.0.0.1\0evil" would be routed by its whole text but reached as 127.0.0.1.
    void hostNamesWithANulByteAreRefused()
    {
        QCOMPARE(start(writeConfig(QStringLiteral("DOMAIN-KEYWORD,evil,Direct\n"))), PXCORE_OK);
        const QByteArray host("127.0.0.1\0evil", 14);
        const qsizetype before = destination->peers().size();
        QTcpSocket socks;
        QCOMPARE(socksConnect(socks, host, destination->port), 1);
        QTcpSocket http;
        QCOMPARE(httpConnect(http, host + ":" + QByteArray::number(destination->port)),
                 QByteArray("HTTP/1.1 400 Bad Request"));
        // An unchanged count shows that neither request reached the destination by any route.
        QCOMPARE(destination->peers().size(), before);
    }

    void startFailuresHaveTheirCodes()
    {
        QCOMPARE(start(writeConfig({}, QStringLiteral("wrong"))), PXCORE_ERR_AUTH_REFUSED);
        QCOMPARE(start(writeConfig({}, QLatin1String(password), freePort())), PXCORE_ERR_UPSTREAM_UNREACHABLE);
        QCOMPARE(start(QDir(folder.path()).filePath(QStringLiteral("absent.conf"))), PXCORE_ERR_CONFIG);
        QCOMPARE(start_proxy(0, nullptr), PXCORE_ERR_CONFIG);
        // None of the failed starts left an engine behind, so the next start needs no stop first.
        QVERIFY(!is_running(0));

        QCOMPARE(start(writeConfig({})), PXCORE_OK);
        const int port = pxcore_listen_port();
        QCOMPARE(start(writeConfig({})), PXCORE_ERR_ALREADY_RUNNING);
        // The refused second start must leave the first engine and its port as they were.
        QCOMPARE(pxcore_listen_port(), port);
        QVERIFY(stop_proxy(0));

        QTcpServer occupied;
        QVERIFY(occupied.listen(QHostAddress::LocalHost, 0));
        qputenv("PXCORE_LISTEN", "127.0.0.1:" + QByteArray::number(occupied.serverPort()));
        QCOMPARE(start(writeConfig({})), PXCORE_ERR_LISTEN);
        // A wildcard address is refused with the same code as an occupied port.
        qputenv("PXCORE_LISTEN", "0.0.0.0:0");
        QCOMPARE(start(writeConfig({})), PXCORE_ERR_LISTEN);
        qputenv("PXCORE_LISTEN", "127.0.0.1:0");
    }

    void stopClosesEverythingAndFreesThePort()
    {
        QCOMPARE(start(writeConfig({})), PXCORE_OK);
        const auto port = static_cast<quint16>(pxcore_listen_port());
        // No request is sent on this tunnel, so the destination keeps it open and only the stop
        // can end it.
        QTcpSocket relayed;
        QCOMPARE(socksConnect(relayed, "127.0.0.1", destination->port), 0);

        QCOMPARE(stop_proxy(0), 1);
        QCOMPARE(is_running(0), 0);
        QCOMPARE(stop_proxy(0), 0);
        // Retries while running the event loop, which the socket needs to notice that it was
        // closed.
        QTRY_COMPARE(relayed.state(), QAbstractSocket::UnconnectedState);
        QTcpServer again;
        QVERIFY(again.listen(QHostAddress::LocalHost, port));
        again.close();

        QCOMPARE(start(writeConfig({})), PXCORE_OK);
        QTcpSocket socket;
        QCOMPARE(socksConnect(socket, "127.0.0.1", destination->port), 0);
        QCOMPARE(fetch(socket, 100), pattern(100));
    }

    void idleAndDribblingClientsAreCutWithinSeconds()
    {
        QCOMPARE(start(writeConfig({})), PXCORE_OK);
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 60; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(pxcore_listen_port()));
            QVERIFY(idle.back()->waitForConnected(3000));
            if (i % 2)
                idle.back()->write(QByteArray("\x05", 1)); // a greeting that never finishes
        }
        // One deadline for all 60 clients together, not eight seconds for each.
        QDeadlineTimer deadline(8000);
        for (auto& socket : idle) {
            while (socket->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
                socket->write(QByteArray("\x01", 1)); // a byte now and then keeps nothing open
                socket->waitForDisconnected(1000);
            }
            QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        }
        // Real requests get through meanwhile and after.
        QTcpSocket real;
        QCOMPARE(socksConnect(real, "127.0.0.1", destination->port), 0);
    }

    // With the usual soft limit on descriptors far below what the engine promises, the engine takes
    // the hard limit (up to 16,384, which bounds its memory), so that its connections are not refused
    // for want of descriptors.
    void aLowDescriptorLimitIsRaised()
    {
        rlimit files{};
        QVERIFY(getrlimit(RLIMIT_NOFILE, &files) == 0);
        if (files.rlim_max < 2048)
            QSKIP("the hard limit on descriptors is too low to show it");
        const rlimit before = files;
        // The 200 clients and the 200 sockets the destination accepts live in this process and
        // already exceed 128, without counting the engine's own.
        files.rlim_cur = 128;
        QVERIFY(setrlimit(RLIMIT_NOFILE, &files) == 0);
        QCOMPARE(start(writeConfig({})), PXCORE_OK);
        QVERIFY(getrlimit(RLIMIT_NOFILE, &files) == 0);
        // A hard limit of 4096 gives 4096; one of 1,048,576 gives 16,384.
        QCOMPARE(files.rlim_cur, std::min<rlim_t>(before.rlim_max, 16384));
        relayAtOnce(200);
        // Reached even when relayAtOnce() fails, since a failed QCOMPARE returns only from the
        // function it stands in.
        setrlimit(RLIMIT_NOFILE, &before);
    }

    void twoHundredConnectionsAtOnce()
    {
        QCOMPARE(start(writeConfig({})), PXCORE_OK);
        relayAtOnce(200);
    }

private:
    // Kept out of the slots so that Qt Test does not run it as a test. All tunnels are open before
    // the first request is written, so the engine really holds them at the same time.
    void relayAtOnce(int count)
    {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            QCOMPARE(socksConnect(*sockets.back(), "127.0.0.1", destination->port), 0);
        }
        for (auto& socket : sockets)
            socket->write("GET 20000\n");
        const QByteArray expected = pattern(20000);
        for (auto& socket : sockets) {
            QByteArray received;
            while (received.size() < expected.size() && (socket->bytesAvailable() || socket->waitForReadyRead(5000)))
                received += socket->readAll();
            QCOMPARE(received, expected);
        }
    }

private slots:
};

QTEST_GUILESS_MAIN(TestPxcore)
#include "tst_pxcore.moc"
