/*
 * Follows the bytes of a connection to find where each HTTP/1 request head and body ends, and
 * judges their sizes without storing bodies. A plain request goes from head to body and back; a
 * chunked one loops through chunk size, chunk data and chunk end until a zero size leads to the
 * trailer and then the next head. The state, the collected text and the count of bytes left
 * survive between calls to feed, so input may be cut anywhere. The first bad verdict is final.
 */
#include "RequestFraming.h"

#include <QList>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <utility>

namespace sandbox
{

namespace
{
// Chunk-size and trailer lines are short; a longer one is no chunked body.
constexpr qsizetype maxChunkLine = 1024;

bool endsWithEmptyLine(const QByteArray& text)
{
    // The second form matches "\r\n\r\n" as well as a bare "\n" followed by "\r\n".
    return text.endsWith("\n\n") || text.endsWith("\n\r\n");
}

bool isEmptyLine(const QByteArray& line)
{
    return line == "\n" || line == "\r\n";
}

// A decimal or hexadecimal count; one with more digits than a 64-bit count holds is past any cap.
std::optional<qint64> parseCount(const QByteArray& digits, int base)
{
    const auto isDigit = [base](char d) {
        return base == 10 ? std::isdigit(static_cast<unsigned char>(d)) : std::isxdigit(static_cast<unsigned char>(d));
    };
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), isDigit))
        return std::nullopt;
    // Fifteen hexadecimal digits are 60 bits and always fit. Longer counts become the largest
    // value, so the caller's cap check refuses them as too large rather than as malformed.
    if (digits.size() > 15)
        return std::numeric_limits<qint64>::max();
    return digits.toLongLong(nullptr, base);
}
} // namespace

RequestFraming::RequestFraming(qsizetype maxHeadBytes, qsizetype maxBodyBytes)
    : maxHead(maxHeadBytes), maxBody(maxBodyBytes)
{
}

RequestFraming::Verdict RequestFraming::fail(Verdict why)
{
    // Remembered so that later calls to feed skip their loop and return the same verdict.
    failure = why;
    return why;
}

RequestFraming::Verdict RequestFraming::feed(QByteArrayView bytes)
{
    qsizetype at = 0;
    while (failure == Verdict::fine && at < bytes.size()) {
        if (state == State::body || state == State::chunkData) {
            // Body bytes are counted, not examined: with 10 left and 4 at hand, 4 are skipped and
            // 6 remain for the next call. What follows the body in the same input is read on as
            // the next head.
            const qsizetype taken = static_cast<qsizetype>(std::min<qint64>(left, bytes.size() - at));
            at += taken;
            left -= taken;
            if (left == 0)
                state = state == State::body ? State::head : State::chunkEnd;
            continue;
        }
        const char c = bytes[at++];
        const Verdict verdict = state == State::head ? takeHead(c) : takeChunkLine(c);
        if (verdict != Verdict::fine)
            return fail(verdict);
    }
    return failure;
}

RequestFraming::Verdict RequestFraming::takeHead(char c)
{
    text.append(c);
    // Checked at each byte, so a head that never ends is refused as soon as it passes the cap.
    if (text.size() > maxHead)
        return Verdict::headTooLarge;
    if (c != '\n')
        return Verdict::fine;
    if (isEmptyLine(text)) { // blank lines between requests
        text.clear();
        return Verdict::fine;
    }
    return endsWithEmptyLine(text) ? endHead() : Verdict::fine;
}

RequestFraming::Verdict RequestFraming::endHead()
{
    QList<QByteArray> lines = text.split('\n');
    // Emptied at once, because the same buffer next collects a chunk line or another head.
    text.clear();
    lastRequestLine = lines.takeFirst().trimmed();
    // -1 means no Content-Length was seen, which differs from a declared length of 0.
    qint64 length = -1;
    bool chunked = false;
    bool close = false;
    bool keepAlive = false;
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "transfer-encoding") {
            // Chunked alone: a body in another coding is one we would not decode.
            if (value.toLower() != "chunked" || chunked)
                return Verdict::badFraming;
            chunked = true;
        } else if (name == "connection") {
            for (const QByteArray& option : value.toLower().split(',')) {
                close = close || option.trimmed() == "close";
                keepAlive = keepAlive || option.trimmed() == "keep-alive";
            }
        } else if (name == "content-length") {
            // Repeated lengths must agree, within one header or across several: "5, 5" counts as
            // 5, while "5, 6" is refused.
            for (const QByteArray& part : value.split(',')) {
                const std::optional<qint64> count = parseCount(part.trimmed(), 10);
                if (!count || (length >= 0 && *count != length))
                    return Verdict::badFraming;
                length = *count;
            }
        }
    }
    // With both headers the end of the body would be ambiguous, and the HTTP server might place it
    // elsewhere than this code does.
    if (chunked && length >= 0)
        return Verdict::badFraming;
    // HTTP/1.0 closes after each answer unless it asks to keep the connection.
    if (close || (lastRequestLine.endsWith("HTTP/1.0") && !keepAlive))
        closeAfterAnswer = true;
    if (chunked) {
        state = State::chunkSize;
        received = 0;
        return Verdict::fine;
    }
    // Refused on the declared length, before any of the body is counted.
    if (length > maxBody)
        return Verdict::bodyTooLarge;
    left = std::max<qint64>(length, 0);
    // A request without a body goes straight on to the next head; the body state with nothing left
    // would have no byte to finish it.
    state = left > 0 ? State::body : State::head;
    return Verdict::fine;
}

// The line after a chunk's data, a chunk-size line or a trailer line, one byte at a time.
RequestFraming::Verdict RequestFraming::takeChunkLine(char c)
{
    text.append(c);
    if (text.size() > maxChunkLine)
        return Verdict::badFraming;
    if (c != '\n')
        return Verdict::fine;
    // Takes the finished line and leaves the buffer empty for the next one.
    const QByteArray line = std::exchange(text, {});
    switch (state) {
    case State::chunkEnd:
        if (!isEmptyLine(line))
            return Verdict::badFraming;
        state = State::chunkSize;
        return Verdict::fine;
    case State::chunkSize: {
        const QByteArray size = line.split(';').first().trimmed(); // extensions after ";" do not matter
        const std::optional<qint64> bytes = parseCount(size, 16);
        if (!bytes)
            return Verdict::badFraming;
        if (*bytes == 0) {
            state = State::trailer;
            trailerBytes = 0;
            return Verdict::fine;
        }
        // Compares with the room left instead of adding, so the largest count cannot overflow.
        // With a cap of 65536 and 65000 received, a chunk of "400" (1024 bytes) exceeds the 536
        // left and is refused.
        if (*bytes > maxBody - received)
            return Verdict::bodyTooLarge;
        received += *bytes;
        left = *bytes;
        state = State::chunkData;
        return Verdict::fine;
    }
    case State::trailer:
        // Each trailer line has its own limit, and their sum, line ends included, is held to the
        // cap of the head.
        trailerBytes += line.size();
        if (trailerBytes > maxHead)
            return Verdict::headTooLarge;
        if (isEmptyLine(line))
            state = State::head;
        return Verdict::fine;
    default:
        return Verdict::fine;
    }
}

} // namespace sandbox
