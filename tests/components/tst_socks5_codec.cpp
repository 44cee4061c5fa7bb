// The SOCKS5 codec and the RFC 9298 framing that the core and the gateway share: good messages
// parse back to what was encoded, cut messages ask for the right number of bytes, bad ones are refused.
#include "ConnectUdp.h"
#include "Socks5Codec.h"

#include <QTest>

using namespace socks5codec;

namespace
{
// Drives the codec's parsers and encoders with literal byte strings and compares status, size and
// value of what comes back. Most checks are Qt table tests: a slot ending in _data fills rows, and
// the slot of the same name runs once for each row and fetches its columns. In a parse result,
// size is the number of bytes used when the status is complete, and the total length needed so far
// when it is incomplete. Vectors are written as hex and turned into bytes for parsing, and encoder
// output is turned back into hex for comparison.
std::vector<uint8_t> bytesOf(const QByteArray& hex)
{
    // QByteArray::fromHex skips characters that are not hex digits, so a mistyped vector gives
    // fewer or shifted bytes instead of an error.
    const QByteArray raw = QByteArray::fromHex(hex);
    return {raw.begin(), raw.end()};
}

// For the HTTP messages, which are readable text: the characters are taken as they are, with no
// terminating NUL added.
std::vector<uint8_t> bytesOfText(std::string_view text)
{
    return {text.begin(), text.end()};
}

// toHex writes lower-case digits without blanks, so an expected string must be written the same
// way to compare equal. A failed comparison then prints readable hex.
QByteArray hexOf(const std::vector<uint8_t>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toHex();
}
} // namespace

// Makes Status known to Qt's meta-type system, through which the test tables store and fetch their
// columns.
Q_DECLARE_METATYPE(socks5codec::Status)

class TestSocks5Codec : public QObject
{
    Q_OBJECT

private slots:
    void requests_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<Status>("status");
        // Bytes used for a complete row, total bytes needed for an incomplete one; the refused
        // rows put 0 here, which is not compared.
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("IPv4") << QByteArray("05010001c000020101bb") << Status::complete << 10 << 1 << "192.0.2.1"
                              << 443;
        // Address type 04 carries 16 address bytes, so the size is 4 + 16 + 2 = 22; command 3 is
        // UDP ASSOCIATE.
        QTest::newRow("IPv6") << QByteArray("05030004200100b8000000000000000000000001") + "0035" << Status::complete
                              << 22 << 3 << "2001:b8::1" << 53;
        // Address type 03 puts a length byte before the name: 4 + 1 + 8 + 2 = 15.
        QTest::newRow("name") << QByteArray("0501000308") + QByteArray("web.test").toHex() + "0050" << Status::complete
                              << 15 << 1 << "web.test" << 80;
        // The size stays 10 although 12 bytes came in, so a stream reader can tell where the next
        // data begins.
        QTest::newRow("bytes after it stay")
            << QByteArray("05010001c000020101bbffff") << Status::complete << 10 << 1 << "192.0.2.1" << 443;
        // The address type is the fourth byte, so until it is there the parser can ask for no more
        // than 4 bytes.
        QTest::newRow("header only") << QByteArray("050100") << Status::incomplete << 4 << 0 << "" << 0;
        QTest::newRow("IPv4 cut") << QByteArray("05010001c00002") << Status::incomplete << 10 << 0 << "" << 0;
        // For a name the total depends on the length byte, so the first request is only for that
        // fifth byte.
        QTest::newRow("name length only") << QByteArray("05010003") << Status::incomplete << 5 << 0 << "" << 0;
        // Length 0a is 10, so the total is known to be 4 + 1 + 10 + 2 = 17 although only two
        // characters have come.
        QTest::newRow("name cut") << QByteArray("050100030a6162") << Status::incomplete << 17 << 0 << "" << 0;
        QTest::newRow("IPv6 cut") << QByteArray("05010004200100b8") << Status::incomplete << 22 << 0 << "" << 0;
        QTest::newRow("version 4") << QByteArray("04010001c000020101bb") << Status::malformed << 0 << 0 << "" << 0;
        QTest::newRow("empty name") << QByteArray("05010003000050") << Status::malformed << 0 << 0 << "" << 0;
        // An address type outside 1, 3 and 4 has a status of its own, apart from malformed, so the
        // two refusals can be told from each other.
        QTest::newRow("address type 2") << QByteArray("05010002c000020101bb") << Status::unsupportedAddress << 0 << 0
                                        << "" << 0;
    }

    void requests()
    {
        QFETCH(QByteArray, hex);
        QFETCH(Status, status);
        QFETCH(int, size);
        const auto bytes = bytesOf(hex);
        const auto parsed = parseRequest(bytes);
        QCOMPARE(parsed.status, status);
        if (status == Status::malformed || status == Status::unsupportedAddress)
            return;
        QCOMPARE(parsed.size, size_t(size));
        if (status != Status::complete)
            return;
        QFETCH(int, command);
        QFETCH(QString, host);
        QFETCH(int, port);
        QCOMPARE(int(parsed.value.command), command);
        QCOMPARE(QString::fromStdString(parsed.value.destination.host), host);
        QCOMPARE(int(parsed.value.destination.port), port);
        // Encoding what was parsed gives the same bytes back.
        const auto again = encodeRequest(parsed.value.command, parsed.value.destination);
        QVERIFY(again);
        // Only the first size bytes are compared, because a row may carry bytes that are not part
        // of the request.
        QCOMPARE(hexOf(*again), hexOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + size)));
    }

    void encodingPicksTheAddressType_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("hex"); // empty: refused
        // The blanks only group the digits for reading; they are removed because the expected text
        // is compared directly with hexOf's output.
        QTest::newRow("IPv4") << "203.0.113.2" << QByteArray("05010001cb00710200 50").replace(" ", "");
        QTest::newRow("IPv6") << "2001:db8::1" << QByteArray("0501000420010db80000000000000000000000010050");
        QTest::newRow("name") << "a.test" << QByteArray("050100030661 2e74657374 0050").replace(" ", "");
        // 255 (ff) is the longest name that the single length byte can express; the next row, with
        // 256, has to be refused rather than have its length wrap to 0.
        QTest::newRow("name of 255") << QString(255, 'a')
                                     << QByteArray("0501000 3ff").replace(" ", "") + QByteArray(255, 'a').toHex() +
                                            "0050";
        QTest::newRow("name of 256") << QString(256, 'a') << QByteArray();
        QTest::newRow("empty name") << "" << QByteArray();
    }

    void encodingPicksTheAddressType()
    {
        QFETCH(QString, host);
        QFETCH(QByteArray, hex);
        // The port is fixed at 80, which is why the expected encodings end in 0050.
        const auto encoded = encodeRequest(commandConnect, Address::of(host.toStdString(), 80));
        QCOMPARE(encoded.has_value(), !hex.isEmpty());
        if (encoded)
            QCOMPARE(hexOf(*encoded), hex);
    }

    void greetingAndAuthentication()
    {
        const std::array<uint8_t, 2> methods{methodNone, methodPassword};
        // Version 05, a count of 02, then the methods 00 and 02 in the order given.
        QCOMPARE(hexOf(encodeGreeting(methods)), QByteArray("05020002"));
        const auto greeting = parseGreeting(bytesOf("05020002"));
        QCOMPARE(greeting.status, Status::complete);
        QCOMPARE(greeting.value, std::vector<uint8_t>(methods.begin(), methods.end()));
        // The count promises three methods: 2 + 3 = 5 bytes are needed.
        QCOMPARE(parseGreeting(bytesOf("0503")).size, size_t(5));
        QCOMPARE(parseGreeting(bytesOf("0500")).status, Status::malformed); // no method at all
        QCOMPARE(parseGreeting(bytesOf("040100")).status, Status::malformed);
        QCOMPARE(parseMethodChoice(bytesOf("05ff")).value, methodNoneAcceptable);
        QCOMPARE(parseMethodChoice(bytesOf("0400")).status, Status::malformed);

        const auto credentials = encodeCredentials("user", "pa:ss");
        QVERIFY(credentials);
        // Version 01, length 04, "user", length 05, "pa:ss". Both fields have a length in front,
        // so a colon in the password needs no escaping.
        QCOMPARE(hexOf(*credentials), QByteArray("010475736572057061") + QByteArray(":ss").toHex());
        const auto parsed = parseCredentials(*credentials);
        QCOMPARE(parsed.status, Status::complete);
        QCOMPARE(parsed.value.username, std::string("user"));
        QCOMPARE(parsed.value.password, std::string("pa:ss"));
        // With a user name of 4, the parser can ask only as far as the password's length byte: 1 +
        // 1 + 4 + 1 = 7. The password's own length is not known yet.
        QCOMPARE(parseCredentials(bytesOf("0104757365")).size, size_t(7));   // user name cut
        QCOMPARE(parseCredentials(bytesOf("010475736572")).size, size_t(7)); // password length missing
        // The authentication message has version 1 of its own; the protocol's 5 in that place is
        // refused.
        QCOMPARE(parseCredentials(bytesOf("0504757365720170")).status, Status::malformed);
        // Each field has a one-byte length, so 256 is refused for the user name and for the
        // password alike.
        QVERIFY(!encodeCredentials(std::string(256, 'u'), "p"));
        QVERIFY(!encodeCredentials("u", std::string(256, 'p')));
        // Zero means success on the wire, the reverse of the bool that goes in.
        QCOMPARE(parseAuthStatus(encodeAuthStatus(false)).value, uint8_t(1));
        QCOMPARE(parseAuthStatus(encodeAuthStatus(true)).value, uint8_t(0));
    }

    void replies_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<Status>("status");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("bound");
        QTest::newRow("IPv4") << QByteArray("05000001c000020104d2") << Status::complete << 0 << "192.0.2.1:1234";
        // A refusal is still a complete message: the code is 5 and an all-zero bound address
        // follows it.
        QTest::newRow("refused") << QByteArray("05050001000000000000") << Status::complete << 5 << "0.0.0.0:0";
        QTest::newRow("name") << QByteArray("0500000301610050") << Status::complete << 0 << "a:80";
        // Host and port are joined with a plain colon and no brackets, so ::1 with port 53 reads
        // "::1:53".
        QTest::newRow("IPv6") << QByteArray("0500000400000000000000000000000000000001") + "0035" << Status::complete
                              << 0 << "::1:53";
        QTest::newRow("cut") << QByteArray("0500000400") << Status::incomplete << 0 << "";
        QTest::newRow("version 4") << QByteArray("04000001000000000000") << Status::malformed << 0 << "";
        // Unlike in a request, an unknown address type in a reply counts as malformed.
        QTest::newRow("address type 9") << QByteArray("05000009000000000000") << Status::malformed << 0 << "";
    }

    void replies()
    {
        QFETCH(QByteArray, hex);
        QFETCH(Status, status);
        const auto parsed = parseReply(bytesOf(hex));
        QCOMPARE(parsed.status, status);
        if (status != Status::complete)
            return;
        QFETCH(int, code);
        QFETCH(QString, bound);
        QCOMPARE(int(parsed.value.code), code);
        QCOMPARE(QString::fromStdString(parsed.value.bound.host + ":" + std::to_string(parsed.value.bound.port)),
                 bound);
        // The whole input is compared, so a complete row added here must not have bytes after the
        // reply.
        QCOMPARE(hexOf(encodeReply(parsed.value.code, parsed.value.bound)), hex);
    }

    void udpHeaders_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<Status>("status");
        QTest::addColumn<int>("fragment");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("dataOffset");
        // Two reserved bytes, the fragment number and the address type come first, then 4 + 2 for
        // address and port: the data starts at offset 10.
        QTest::newRow("IPv4 with data") << QByteArray("000000017f0000010035abcd") << Status::complete << 0
                                        << "127.0.0.1:53" << 10;
        QTest::newRow("IPv4, no data") << QByteArray("000000017f0000010035") << Status::complete << 0 << "127.0.0.1:53"
                                       << 10;
        // 4 header bytes, the length byte, one character and the port: 4 + 1 + 1 + 2 = 8.
        QTest::newRow("name") << QByteArray("00000003017801bbff") << Status::complete << 0 << "x:443" << 8;
        QTest::newRow("IPv6") << QByteArray("0000000420010db8000000000000000000000002") + "007b" << Status::complete
                              << 0 << "2001:db8::2:123" << 22;
        QTest::newRow("fragment 1 (the caller drops it)")
            << QByteArray("000001017f0000010035ab") << Status::complete << 1 << "127.0.0.1:53" << 10;
        // A datagram arrives whole, so a short one is malformed, never incomplete: waiting would
        // bring no further bytes of it.
        QTest::newRow("short header") << QByteArray("000000") << Status::malformed << 0 << "" << 0;
        QTest::newRow("short address") << QByteArray("000000017f0000") << Status::malformed << 0 << "" << 0;
        QTest::newRow("short name") << QByteArray("000000030a6162") << Status::malformed << 0 << "" << 0;
        // The second reserved byte is 1; the fragment byte after it is 0, so this row tests the
        // reserved field alone.
        QTest::newRow("reserved not zero") << QByteArray("000100017f0000010035") << Status::malformed << 0 << "" << 0;
        QTest::newRow("address type 5") << QByteArray("000000057f0000010035") << Status::unsupportedAddress << 0 << ""
                                        << 0;
    }

    void udpHeaders()
    {
        QFETCH(QByteArray, hex);
        QFETCH(Status, status);
        const auto datagram = bytesOf(hex);
        const auto parsed = parseUdpHeader(datagram);
        QCOMPARE(parsed.status, status);
        if (status != Status::complete)
            return;
        QFETCH(int, fragment);
        QFETCH(QString, address);
        QFETCH(int, dataOffset);
        QCOMPARE(int(parsed.value.fragment), fragment);
        QCOMPARE(QString::fromStdString(parsed.value.address.host + ":" + std::to_string(parsed.value.address.port)),
                 address);
        QCOMPARE(parsed.size, size_t(dataOffset));
        // encodeUdpHeader takes only an address, so a header with another fragment number could
        // not come back the same.
        if (fragment == 0) {
            const auto again = encodeUdpHeader(parsed.value.address);
            QVERIFY(again);
            QCOMPARE(hexOf(*again), hexOf(std::vector<uint8_t>(datagram.begin(), datagram.begin() + dataOffset)));
        }
    }

    void connectUdpRequests_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("user");
        // The rows below change one part of a copy of this request, so that each refusal has a
        // single cause. The target's colons are percent-encoded in the path, and the credentials
        // are the base64 of "u:p:q".
        const QByteArray good = "GET /.well-known/masque/udp/2001%3Adb8%3A%3A1/443/ HTTP/1.1\r\nHost: g\r\n"
                                "Connection: Upgrade\r\nUpgrade: connect-udp\r\nCapsule-Protocol: ?1\r\n"
                                "Proxy-Authorization: Basic dTpwOnE=\r\n\r\n";
        // Credentials split at the first colon: user u, password p:q.
        QTest::newRow("IPv6 target, credentials") << good << Status::complete << "2001:db8::1:443"
                                                  << "u/p:q";
        // Header names and the upgrade token match in any letter case, and "upgrade" may be one
        // entry of a list in Connection. Missing credentials are no parse error.
        QTest::newRow("name, no credentials")
            << QByteArray("GET /.well-known/masque/udp/a.test/53/ HTTP/1.1\r\nconnection: keep-alive, upgrade\r\n"
                          "UPGRADE: Connect-UDP\r\n\r\n")
            << Status::complete << "a.test:53"
            << "";
        // Dropping the last two characters removes the empty line that ends the header.
        QTest::newRow("header not ended") << good.left(good.size() - 2) << Status::incomplete << ""
                                          << "";
        QTest::newRow("POST") << QByteArray(good).replace("GET", "PUT") << Status::malformed << ""
                              << "";
        QTest::newRow("other path") << QByteArray(good).replace("masque", "other") << Status::malformed << ""
                                    << "";
        // Port 0 here and 65536 below lie just outside the accepted range of 1 to 65535.
        QTest::newRow("port 0") << QByteArray(good).replace("/443/", "/0/") << Status::malformed << ""
                                << "";
        QTest::newRow("port 65536") << QByteArray(good).replace("/443/", "/65536/") << Status::malformed << ""
                                    << "";
        QTest::newRow("no upgrade") << QByteArray(good).replace("connect-udp", "websocket") << Status::malformed << ""
                                    << "";
        // Leaves "%3" directly before the slash, an escape with only one hex digit.
        QTest::newRow("bad escape") << QByteArray(good).replace("%3A%3A1", "%3A%3") << Status::malformed << ""
                                    << "";
        // The escape itself is well formed, but it decodes to a NUL, which would cut the name
        // short wherever it is used as a C string.
        QTest::newRow("NUL in the host") << QByteArray(good).replace("%3A%3A1", "%00") << Status::malformed << ""
                                         << "";
        // Credentials that cannot be decoded do not refuse the request: it parses with none, just
        // as if the header were absent.
        QTest::newRow("bad base64") << QByteArray(good).replace("dTpwOnE=", "dTpw=nE=") << Status::complete
                                    << "2001:db8::1:443"
                                    << "";
        // This header never ends, yet the answer is malformed and not incomplete, so a reader that
        // waits for more does not collect without bound.
        QTest::newRow("too long") << QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(9000, 'x') << Status::malformed
                                  << ""
                                  << "";
    }

    void connectUdpRequests()
    {
        QFETCH(QByteArray, text);
        QFETCH(Status, status);
        const auto parsed = connectudp::parseRequest(bytesOfText(text.toStdString()));
        QCOMPARE(parsed.status, status);
        if (status != Status::complete)
            return;
        QFETCH(QString, target);
        QFETCH(QString, user);
        QCOMPARE(QString::fromStdString(parsed.value.targetHost + ":" + std::to_string(parsed.value.targetPort)),
                 target);
        const auto& credentials = parsed.value.credentials;
        // The slash shows where the split fell, which a colon could not do with a colon in the
        // password. Absent credentials give a null QString, which compares equal to an empty one.
        QCOMPARE(credentials ? QString::fromStdString(credentials->username + "/" + credentials->password) : QString(),
                 user);
    }

    void connectUdpRoundTrip()
    {
        const auto request =
            connectudp::encodeRequest("192.0.2.1:1080", "2001:db8::1", 4433, Credentials{"user-z", "p@ss:w"});
        QVERIFY(request);
        const auto parsed = connectudp::parseRequest(bytesOfText(*request));
        QCOMPARE(parsed.status, Status::complete);
        // Nothing follows the header, so the size used must be the whole text.
        QCOMPARE(parsed.size, request->size());
        QCOMPARE(parsed.value.targetHost, std::string("2001:db8::1"));
        QCOMPARE(parsed.value.targetPort, uint16_t(4433));
        QVERIFY(parsed.value.credentials);
        QCOMPARE(parsed.value.credentials->password, std::string("p@ss:w"));
        // An empty target host is refused when encoding, since the path would have nothing to name
        // it with.
        QVERIFY(!connectudp::encodeRequest("g", "", 53, {}));

        for (const int status : {101, 407, 400, 502}) {
            const auto response = connectudp::parseResponse(bytesOfText(connectudp::encodeResponse(status)));
            QCOMPARE(response.status, Status::complete);
            QCOMPARE(response.value, status);
        }
        // A 101 counts only when it switches to the protocol asked for; the statuses in the loop
        // above parse as they are.
        QCOMPARE(connectudp::parseResponse(bytesOfText("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n")).status,
                 Status::malformed);
        QCOMPARE(connectudp::parseResponse(bytesOfText("HTTP/1.0 200 OK\r\n\r\n")).status, Status::malformed);
        QCOMPARE(connectudp::parseResponse(bytesOfText("HTTP/1.1 2x0 OK\r\n\r\n")).status, Status::malformed);
    }

    void capsules()
    {
        // Varints of each length (RFC 9000 appendix A's examples).
        QCOMPARE(connectudp::parseVarint(bytesOf("c2197c5eff14e88c")).value, uint64_t(151288809941952652));
        // The top two bits of the first byte give the length: 11 is 8 bytes, 10 is 4, 01 is 2 and
        // 00 is 1. So 7bbd is 2 bytes, and without those bits 3bbd, which is 15293.
        QCOMPARE(connectudp::parseVarint(bytesOf("9d7f3e7d")).value, uint64_t(494878333));
        QCOMPARE(connectudp::parseVarint(bytesOf("7bbd")).value, uint64_t(15293));
        QCOMPARE(connectudp::parseVarint(bytesOf("25")).value, uint64_t(37));
        // The first byte announces 4 bytes while only 2 are there, so the size asks for 4.
        QCOMPARE(connectudp::parseVarint(bytesOf("9d7f")).size, size_t(4));
        // Values on both sides of the length steps: 63 is the last in one byte, 16383 the last in
        // two, and 1 << 30 the first that needs eight.
        for (const uint64_t value : {uint64_t(0),
                                     uint64_t(63),
                                     uint64_t(64),
                                     uint64_t(16383),
                                     uint64_t(16384),
                                     uint64_t(1) << 30,
                                     uint64_t(1) << 40}) {
            std::vector<uint8_t> out;
            connectudp::appendVarint(out, value);
            QCOMPARE(connectudp::parseVarint(out).value, value);
            QCOMPARE(connectudp::parseVarint(out).size, out.size());
        }

        // The capsule's length counts a context byte besides the payload: a payload of 62 gives
        // 63, the last one-byte varint, and 63 gives 64, which takes two. 65535 gives 65536 and
        // needs four.
        for (const size_t size : {size_t(0), size_t(1), size_t(62), size_t(63), size_t(1400), size_t(65535)}) {
            std::vector<uint8_t> payload(size, 0x5a);
            const auto capsule = connectudp::encodeDatagram(payload);
            // Every cut asks for more; the whole capsule gives the payload back.
            for (const size_t cut : {size_t(0), size_t(1), capsule.size() - 1})
                QCOMPARE(connectudp::parseCapsule(std::span(capsule).first(cut)).status, Status::incomplete);
            const auto parsed = connectudp::parseCapsule(capsule);
            QCOMPARE(parsed.status, Status::complete);
            QCOMPARE(parsed.size, capsule.size());
            const auto data = connectudp::udpPayload(capsule, parsed.value);
            QVERIFY(data);
            QCOMPARE(std::vector<uint8_t>(data->begin(), data->end()), payload);
        }
        // Another capsule type, or another context, is skipped; an oversized one refused.
        const auto other = bytesOf("2103000102");
        const auto parsedOther = connectudp::parseCapsule(other);
        QCOMPARE(parsedOther.status, Status::complete);
        QCOMPARE(parsedOther.size, size_t(5));
        QVERIFY(!connectudp::udpPayload(other, parsedOther.value));
        // Type 00 and length 02, then context 02 and one byte of data; only context 0 carries UDP
        // payloads.
        const auto otherContext = bytesOf("00020241");
        QVERIFY(!connectudp::udpPayload(otherContext, connectudp::parseCapsule(otherContext).value));
        // The varint 80020000 is a length of 131072. It is refused from the length alone, before
        // any of the content has arrived.
        QCOMPARE(connectudp::parseCapsule(bytesOf("0080020000")).status, Status::malformed);
    }

    void base64()
    {
        // The prefixes of "foobar" leave remainders of 0, 1 and 2 bytes after groups of three, so
        // they cover no padding, two signs and one.
        for (const std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
            QCOMPARE(connectudp::unbase64(connectudp::base64(text)), std::optional(text));
        QCOMPARE(connectudp::base64("foobar"), std::string("Zm9vYmFy"));
        QCOMPARE(connectudp::base64("fo"), std::string("Zm8="));
        // Refused in turn: a length that is no multiple of four, padding before the end, and a
        // character outside the alphabet.
        QVERIFY(!connectudp::unbase64("Zm9"));
        QVERIFY(!connectudp::unbase64("Z=9v"));
        QVERIFY(!connectudp::unbase64("Zm9*"));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSocks5Codec)
#include "tst_socks5_codec.moc"
