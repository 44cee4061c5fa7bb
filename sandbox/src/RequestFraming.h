#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace sandbox
{

// Follows the HTTP/1.1 requests in the bytes that one client sends, so that a request is refused as
// soon as its head or its body passes the cap, before the server has buffered it: a head ends at an
// empty line; a body is Content-Length bytes or chunked. Parsing the request itself is left to the
// HTTP server; this only finds where each request ends.
class RequestFraming
{
public:
    enum class Verdict
    {
        fine,
        headTooLarge,
        bodyTooLarge,
        badFraming, // a length that is no number, two that disagree, a transfer coding other than chunked
    };

    RequestFraming(qsizetype maxHeadBytes, qsizetype maxBodyBytes);

    // The next bytes from the client. After anything but `fine` the connection's requests can no
    // longer be followed; further calls answer the same.
    Verdict feed(QByteArrayView bytes);

    // The first line of the request being received ("POST /path HTTP/1.1"), once it is complete.
    const QByteArray& requestLine() const { return lastRequestLine; }

    // Whether a request so far asked for the connection to close after its answer ("Connection:
    // close", or HTTP/1.0 without "Connection: keep-alive").
    bool closeRequested() const { return closeAfterAnswer; }

private:
    enum class State
    {
        head,
        body,
        chunkSize,
        chunkData,
        chunkEnd,
        trailer,
    };

    Verdict takeHead(char c);
    Verdict endHead();
    Verdict takeChunkLine(char c);
    Verdict fail(Verdict why);

    qsizetype maxHead;
    qsizetype maxBody;
    State state = State::head;
    QByteArray text; // the head so far, or the chunk line being read
    qsizetype trailerBytes = 0;
    qint64 left = 0;     // body or chunk bytes still to come
    qint64 received = 0; // chunked body bytes so far
    QByteArray lastRequestLine;
    bool closeAfterAnswer = false;
    Verdict failure = Verdict::fine;
};

} // namespace sandbox
