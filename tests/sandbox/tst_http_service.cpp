// The sandbox's HTTP(S) front under bad clients: connections that never finish TLS, idle ones, and
// requests whose head or body is too large. In process, with short time limits.
#include "Certificates.h"
#include "HttpService.h"
#include "RequestFraming.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace sandbox;
using namespace std::chrono_literals;
using Verdict = RequestFraming::Verdict;

// Lets the verdict be a column type in test data; it has to stand at global scope, before the
// first use in addColumn or QFETCH.
Q_DECLARE_METATYPE(RequestFraming::Verdict)

namespace
{
// 65536 bytes. The literal lengths 65536 and 65537 in the rows below are this value and one more,
// so they must change with it.
constexpr qsizetype cap = 64 * 1024;

// Builds a chunked body: each size in hex, then that many bytes, so 40000 gives a line "9c40".
// Without last, the closing zero chunk is left out and the body stays unfinished. A size of 0 in
// the list would itself end the body.
QByteArray chunked(const QList<qsizetype>& sizes, bool last = true)
{
    QByteArray body;
    for (const qsizetype size : sizes)
        body += QByteArray::number(size, 16) + "\r\n" + QByteArray(size, 'x') + "\r\n";
    return body + (last ? "0\r\n\r\n" : "");
}

// Each header passed in must end with its own CRLF; the empty line that ends the head is added
// here.
QByteArray post(const QByteArray& headers, const QByteArray& body = {})
{
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}
} // namespace

class TestHttpService : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    // Made once in initTestCase(); serve() reads it only for TLS, so that must have succeeded
    // before a secure server is started.
    std::optional<ServerIdentity> identity;
    // Client settings that accept the test server's certificate through its CA file, so clients
    // verify it instead of ignoring errors.
    QSslConfiguration trusted;

    // Starts a server on a free loopback port, written to *port, where 0 means that listening
    // failed. The caller must keep the returned object for as long as it needs the server. /echo
    // answers with the size of the body, not with its bytes.
    std::unique_ptr<HttpService> serve(bool secure, ConnectionLimits limits, quint16* port)
    {
        auto service = std::make_unique<HttpService>(QStringLiteral("TEST"));
        service->route(QHttpServerRequest::Method::Get, "/ping", [](const HttpRequest&) { return success("pong"); });
        service->route(QHttpServerRequest::Method::Post, "/echo", [](const HttpRequest& request) {
            return success(static_cast<qint64>(request.body.size()));
        });
        if (secure)
            service->sslSetup(identity->certificate, identity->key);
        // Certificate and limits are set before listen(), so they hold from the first connection
        // on.
        service->setLimits(limits);
        *port = service->listen(QHostAddress::LocalHost, 0);
        return service;
    }

    // A GET through Qt's own client; the HTTP status, or 0 when nothing came within the time.
    int ping(const QString& origin, int timeoutMs = 5000)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(origin + "/ping"));
        request.setSslConfiguration(trusted);
        request.setTransferTimeout(timeoutMs);
        // Declared after the network manager, so the reply is destroyed before the manager that
        // created it.
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // The extra second lets the transfer timeout end the request first. A reply ended that way
        // has no status attribute, and toInt() then gives 0 as well.
        if (!reply->isFinished() && !finished.wait(timeoutMs + 1000))
            return 0;
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // The server runs on this thread: every wait runs the event loop (a socket's own waitFor... would
    // starve the server).
    static bool connectTo(QTcpSocket& socket, quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return QTest::qWaitFor([&socket] { return socket.state() == QAbstractSocket::ConnectedState; }, 3000);
    }

    // The status line of the first answer on the socket, or nothing within the time.
    static QByteArray statusLine(QTcpSocket& socket, int timeoutMs = 3000)
    {
        // A closed connection ends the wait too, so a server that hangs up is noticed at once and
        // not after the full time. Data received before the close can still be read, which is why
        // canReadLine() is asked again afterwards. The headers after the first line stay in the
        // socket for the caller.
        const bool answered = QTest::qWaitFor(
            [&socket] { return socket.canReadLine() || socket.state() != QAbstractSocket::ConnectedState; }, timeoutMs);
        return answered && socket.canReadLine() ? socket.readLine().trimmed() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QString error;
        // The folder is temporary, so each run creates a new identity and the files vanish with
        // the test object.
        identity = loadOrCreateIdentity(folder.path(), &error);
        QVERIFY2(identity, qPrintable(error));
        trusted = QSslConfiguration::defaultConfiguration();
        QVERIFY(trusted.addCaCertificates(identity->caFile));
    }

    // A port scan, a browser's spare connections and plain HTTP on the HTTPS port: none of them holds
    // up a real client, and none stays open past the handshake limit.
    void hundredConnectionsThatNeverFinishTlsBlockNoOne()
    {
        ConnectionLimits limits;
        // Also the yardstick below: a real client answered in less than this cannot have waited
        // for the bad connections to expire.
        limits.handshake = 1500ms;
        quint16 port = 0;
        const auto service = serve(true, limits, &port);
        QVERIFY(port != 0);
        const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(port);

        std::vector<std::unique_ptr<QTcpSocket>> bad;
        for (int i = 0; i < 100; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QVERIFY(connectTo(*socket, port));
            // The remainder of i by 3 picks the behaviour: 34 connections abort, 33 send plain
            // HTTP and 33 send nothing.
            if (i % 3 == 0)
                socket->abort(); // closes at once
            else if (i % 3 == 1)
                socket->write("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); // plain HTTP
            // Kept in the vector because destroying a socket would close it from this side, and
            // the test is about the server closing it.
            bad.push_back(std::move(socket));                                   // the rest stay silent
        }
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(ping(origin), 200);
        QVERIFY2(clock.elapsed() < 1500, "the real client waited for the bad ones");

        // The aborted sockets satisfy this from the start; the other 66 must be closed by the
        // server.
        const auto allClosed = [&bad] {
            return std::all_of(bad.begin(), bad.end(), [](const auto& socket) {
                return socket->state() == QAbstractSocket::UnconnectedState;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(allClosed(), 5000);
        // Asked again to show that the server still serves after clearing away the bad
        // connections.
        QCOMPARE(ping(origin), 200);
    }

    void idleConnectionsAreClosed_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("askFirst");
        QTest::newRow("plain, silent from the start") << false << false;
        QTest::newRow("plain, silent after an answer") << false << true;
        QTest::newRow("TLS, silent after the handshake") << true << false;
        QTest::newRow("TLS, silent after an answer") << true << true;
    }

    void idleConnectionsAreClosed()
    {
        QFETCH(bool, secure);
        QFETCH(bool, askFirst);
        ConnectionLimits limits;
        limits.idle = 500ms;
        quint16 port = 0;
        const auto service = serve(secure, limits, &port);
        // One socket type covers both cases: without connectToHostEncrypted() a QSslSocket acts as
        // a plain TCP socket.
        QSslSocket socket;
        socket.setSslConfiguration(trusted);
        if (secure) {
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            QVERIFY(QTest::qWaitFor([&socket] { return socket.isEncrypted(); }, 3000));
        } else {
            QVERIFY(connectTo(socket, port));
        }
        // With a request first, the limit has to start again after the answer; without one, it has
        // to run from the start of the connection.
        if (askFirst) {
            socket.write("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            QCOMPARE(statusLine(socket), QByteArray("HTTP/1.1 200 OK"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 3000);
    }

    // An answer that the server holds back on purpose is not idleness.
    void aDelayedAnswerOutlastsTheIdleLimit()
    {
        ConnectionLimits limits;
        limits.idle = 300ms;
        quint16 port = 0;
        const auto service = serve(false, limits, &port);
        service->addFault("/ping", Fault{1, 1000, 0, {}});
        QTcpSocket socket;
        QVERIFY(connectTo(socket, port));
        socket.write("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QCOMPARE(statusLine(socket, 3000), QByteArray("HTTP/1.1 200 OK"));
        // Drops the rest of the first answer, or the next statusLine() would return one of its
        // headers.
        socket.readAll();
        // Sent on the same connection, so an answer proves that the connection outlived the delay.
        socket.write("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QCOMPARE(statusLine(socket, 3000), QByteArray("HTTP/1.1 200 OK"));
    }

    // A client that asked for the connection to close gets it closed once the answer is out, not at
    // the idle limit; one that keeps it alive keeps it.
    void connectionsAskedToCloseCloseAfterTheAnswer_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("closes");
        QTest::newRow("HTTP/1.0") << false << QByteArray("GET /ping HTTP/1.0\r\n\r\n") << true;
        QTest::newRow("Connection: close")
            << false << QByteArray("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n") << true;
        // close is one item of a list and stands after Keep-Alive; it must be found there and must
        // win.
        QTest::newRow("TLS, Connection: close")
            << true << QByteArray("GET /ping HTTP/1.1\r\nConnection: Keep-Alive, close\r\n\r\n") << true;
        // HTTP/1.0 closes by default, so here the header is what keeps the connection open.
        QTest::newRow("HTTP/1.0 keep-alive")
            << false << QByteArray("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << false;
        QTest::newRow("HTTP/1.1") << false << QByteArray("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n") << false;
    }

    void connectionsAskedToCloseCloseAfterTheAnswer()
    {
        QFETCH(bool, secure);
        QFETCH(QByteArray, request);
        QFETCH(bool, closes);
        quint16 port = 0;
        // Default limits, so a close within the 3 seconds below comes from the request and not
        // from a shortened idle time.
        const auto service = serve(secure, ConnectionLimits{}, &port);
        QSslSocket socket;
        socket.setSslConfiguration(trusted);
        if (secure) {
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            QVERIFY(QTest::qWaitFor([&socket] { return socket.isEncrypted(); }, 3000));
        } else {
            QVERIFY(connectTo(socket, port));
        }
        socket.write(request);
        const QByteArray status = statusLine(socket);
        QVERIFY2(status.endsWith(" 200 OK"), status.constData());
        QByteArray answer;
        // The predicate also drains the socket, reading before it checks the state so that the
        // last bytes before a close are not lost. Where the connection must stay open, the wait is
        // meant to run out: one second without a close is the proof.
        const bool ended = QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            closes ? 3000 : 1000);
        QCOMPARE(ended, closes);
        // Checked after the wait, since the body can arrive later than the status line. It also
        // shows that closing did not cut the answer short.
        QVERIFY2(answer.contains("pong"), answer.constData());
    }

    // Hundreds of clients connecting at once wait in the listen queue, however long the server takes
    // to accept them.
    void aBurstOfConnectionsWaitsInTheQueue()
    {
        quint16 port = 0;
        const auto service = serve(false, ConnectionLimits{}, &port);
        // More than common short backlogs hold, so a small listen queue would leave some of these
        // connections unfinished.
        constexpr int burst = 300;
        std::vector<int> sockets;
        sockets.reserve(burst);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The server's thread is this one and accepts nothing meanwhile: only its queue takes them.
        for (int i = 0; i < burst; ++i) {
            // Non-blocking, so connect() returns at once and all the attempts are under way
            // together. Its result is not looked at; the outcome is read from each socket below.
            const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            QVERIFY(descriptor >= 0);
            sockets.push_back(descriptor);
            ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        int connected = 0;
        for (const int descriptor : sockets) {
            pollfd ready{descriptor, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            // A failed connection also makes poll() return, so SO_ERROR has to be 0 as well.
            // poll() blocks this thread without running the event loop, which keeps the server
            // from accepting.
            if (poll(&ready, 1, 1000) == 1 && getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == 0)
                ++connected;
        }
        // Closed before the comparison, because a failing QCOMPARE leaves the function at once and
        // would leak the descriptors.
        for (const int descriptor : sockets)
            ::close(descriptor);
        QCOMPARE(connected, burst);
    }

    // A slow handler (a password hash) runs off the serving thread: other requests are answered
    // meanwhile, and two of them run at once.
    void slowHandlersRunOffTheServingThread()
    {
        quint16 port = 0;
        const auto service = serve(false, ConnectionLimits{}, &port);
        // Atomic because the handlers run on other threads than the one that reads the result.
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        // running counts the handlers inside at this moment and most keeps the highest count seen.
        // The sleep is long enough for the two requests to overlap if they are allowed to.
        service->routeOffThread(QHttpServerRequest::Method::Get, "/slow", [&](const HttpRequest&) {
            const int now = ++running;
            most = std::max(most.load(), now);
            QThread::msleep(700);
            --running;
            return success("slow");
        });
        QTcpSocket first;
        QTcpSocket second;
        QTcpSocket quick;
        for (QTcpSocket* socket : {&first, &second, &quick})
            QVERIFY(connectTo(*socket, port));
        first.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        second.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        // Runs the event loop, so that both slow requests are sent and their handlers are asleep
        // before the quick one goes out.
        QTest::qWait(100);
        quick.write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
        // 100 ms of waiting and at most 500 ms here stay below the 700 ms sleep, so the answer has
        // to come while the slow handlers are still busy.
        QCOMPARE(statusLine(quick, 500), QByteArray("HTTP/1.1 200 OK"));
        QVERIFY(!first.canReadLine() && !second.canReadLine());
        QCOMPARE(statusLine(first, 3000), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(statusLine(second, 3000), QByteArray("HTTP/1.1 200 OK"));
        // Handlers run one after the other would give 1, even though both answers arrive in time.
        QCOMPARE(most.load(), 2);
    }

    // Each row is a raw request and the status line it must get. The last two sit exactly at the
    // cap and must pass, so the limit is neither too loose nor off by one.
    void requestsPastTheCapsAreRefusedAtOnce_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        const QByteArray atCap(cap, 'x');
        // No body follows, so the refusal can rest only on the declared length.
        QTest::newRow("declares 10 GB, sends nothing")
            << post("Content-Length: 10737418240\r\n") << QByteArray("HTTP/1.1 413 Payload Too Large");
        QTest::newRow("declares one byte over, sends part")
            << post("Content-Length: 65537\r\n", QByteArray(1000, 'x')) << QByteArray("HTTP/1.1 413 Payload Too Large");
        // 40000 + 40000 = 80000 passes the cap of 65536 without an end to the body, so the server
        // must add up chunks as they come and not wait for the last one.
        QTest::newRow("chunked, no end, past the cap")
            << post("Transfer-Encoding: chunked\r\n", chunked({40000, 40000}, false))
            << QByteArray("HTTP/1.1 413 Payload Too Large");
        // The header line never ends, so the size must be checked on the unfinished head.
        QTest::newRow("head without end past the cap") << "GET /ping HTTP/1.1\r\nX-Long: " + QByteArray(cap + 10, 'a')
                                                       << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
        QTest::newRow("two lengths that disagree")
            << post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello") << QByteArray("HTTP/1.1 400 Bad Request");
        QTest::newRow("body at the cap") << post("Content-Length: 65536\r\n", atCap) << QByteArray("HTTP/1.1 200 OK");
        // 65436 + 100 is exactly 65536: only the data counts, not the size lines and line ends
        // around it.
        QTest::newRow("chunked at the cap")
            << post("Transfer-Encoding: chunked\r\n", chunked({cap - 100, 100})) << QByteArray("HTTP/1.1 200 OK");
    }

    void requestsPastTheCapsAreRefusedAtOnce()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        ConnectionLimits limits;
        limits.linger = 300ms;
        quint16 port = 0;
        const auto service = serve(false, limits, &port);
        QTcpSocket socket;
        QVERIFY(connectTo(socket, port));
        socket.write(request);
        QCOMPARE(statusLine(socket), status);
        // Accepted requests end here; the checks below are about refusals, which also close the
        // connection.
        if (status.contains("200"))
            return;
        QByteArray rest;
        // The head and the JSON body can arrive apart, so the wait runs until the closing brace of
        // the body.
        QVERIFY(QTest::qWaitFor(
            [&] {
                rest += socket.readAll();
                return rest.contains("}");
            },
            3000));
        // "HTTP/1.1 " takes 9 characters, so mid(9, 3) is the code, such as 413, and the JSON body
        // must repeat it.
        QVERIFY2(rest.contains("Connection: close") && rest.contains("\"code\":" + status.mid(9, 3)), rest.constData());
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 3000);
    }

    // The same verdict whether the bytes come at once or one by one, over several requests in a row.
    void framingFollowsRequestsByteByByte_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Verdict>("verdict");
        const QByteArray get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        QTest::newRow("requests in a row") << get + post("Content-Length: 5\r\n", "hello") + get << Verdict::fine;
        // Lines may end in a bare line feed. "abc" is the body of 3 bytes, and the next request
        // starts directly after it.
        QTest::newRow("bare line feeds") << QByteArray("GET / HTTP/1.1\nContent-Length: 3\n\nabcGET / HTTP/1.1\n\n")
                                         << Verdict::fine;
        // The body is itself an empty line twice over; it must be passed over by its length, or
        // the request after it would be read from the wrong place.
        QTest::newRow("body bytes look like a head")
            << post("Content-Length: 4\r\n", "\r\n\r\n") + get << Verdict::fine;
        QTest::newRow("chunked with extensions and trailers")
            << post("Transfer-Encoding: chunked\r\n", "5;x=y\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n") + get << Verdict::fine;
        QTest::newRow("another coding before chunked")
            << post("Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n") << Verdict::badFraming;
        QTest::newRow("chunked twice") << post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n")
                                       << Verdict::badFraming;
        // 32768 + 32768 + 1 = 65537, one past the cap, although no chunk is too large by itself.
        QTest::newRow("chunked bodies add up")
            << post("Transfer-Encoding: chunked\r\n", chunked({cap / 2, cap / 2, 1})) << Verdict::bodyTooLarge;
        // More digits than 64 bits can hold. The verdict must be too large: an overflow may
        // neither wrap round to a small size nor pass for a syntax error.
        QTest::newRow("a huge chunk size")
            << post("Transfer-Encoding: chunked\r\n", "fffffffffffffffffff\r\n") << Verdict::bodyTooLarge;
        QTest::newRow("a huge length") << post("Content-Length: 99999999999999999999999\r\n") << Verdict::bodyTooLarge;
        // The count starts afresh with each request, and the cap applies to the later ones as
        // well.
        QTest::newRow("a second request too large") << get + post("Content-Length: 65537\r\n") << Verdict::bodyTooLarge;
        QTest::newRow("a length that is no number") << post("Content-Length: 12a\r\n") << Verdict::badFraming;
        QTest::newRow("a negative length") << post("Content-Length: -1\r\n") << Verdict::badFraming;
        // The two headers give different ends for the body, so the request is refused even though
        // each is valid alone.
        QTest::newRow("length and chunked")
            << post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") << Verdict::badFraming;
        QTest::newRow("unknown transfer coding") << post("Transfer-Encoding: gzip\r\n") << Verdict::badFraming;
        // Size 2 covers "ab"; a line end must follow, but "cd" does.
        QTest::newRow("chunk data without its line end")
            << post("Transfer-Encoding: chunked\r\n", "2\r\nabcd\r\n") << Verdict::badFraming;
        // A repeated length is accepted when the values agree, also as a list in one header.
        QTest::newRow("equal lengths twice") << post("Content-Length: 2, 2\r\n", "ab") + get << Verdict::fine;
    }

    void framingFollowsRequestsByteByByte()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Verdict, verdict);
        RequestFraming whole(cap, cap);
        // Everything in one call, so the parser has to go on through several requests in the same
        // buffer.
        QCOMPARE(whole.feed(bytes), verdict);
        // A new object, because the parser keeps its state between calls to feed().
        RequestFraming pieces(cap, cap);
        Verdict last = Verdict::fine;
        for (const char c : bytes)
            last = pieces.feed(QByteArrayView(&c, 1));
        // Only the verdict after the final byte is compared, so a refusal has to stay in force
        // while the remaining bytes are fed in.
        QCOMPARE(last, verdict);
    }
};

// No GUI is needed, but the application's event loop is: the server, the sockets and the waits
// above all run on it.
QTEST_GUILESS_MAIN(TestHttpService)
#include "tst_http_service.moc"
