// UDP datagrams as IP packets, as the capture's TUN device carries them: packets that the kernel
// would take (checksums checked against vectors made independently), and every malformed packet
// refused.
#include "UdpPacket.h"

#include <QTest>

#include <cstring>

namespace
{

namespace packet = pxcore::udppacket;
using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

Bytes fromHex(const char* hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    return Bytes(bytes.begin(), bytes.end());
}

// Takes the length from strlen, so the terminating zero stays out of the payload, and the span
// only borrows the characters.
std::span<const uint8_t> text(const char* value)
{
    return std::span(reinterpret_cast<const uint8_t*>(value), std::strlen(value));
}

// 203.0.113.2:7000 -> 192.0.2.2:40000 "hello", and the same from 2001:db8:1::2 to 2001:db8::2, as an
// independent implementation of RFC 791, 768 and 8200 writes them.
const char* const ipv4Hello = "450000210000400040113cc7cb007102c00002021b589c40000d066468656c6c6f";
// Here the UDP header starts at byte 40, after the fixed IPv6 header; in the IPv4 vector it starts
// at byte 20.
const char* const ipv6Hello = "60000000000d114020010db800010000000000000000000220010db80000000000000000000000021b589c40000da8f2"
                              "68656c6c6f";

// Makes an IPv4 header's checksum right again, so that only what a test changed is wrong.
Bytes fixIpv4Header(Bytes bytes)
{
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const size_t header = (bytes[0] & 0x0f) * 4u;
    // IPv6 has no header checksum, and a header length past the packet's end would make first()
    // overrun, so both come back unchanged. This lets with8 and with16 serve either version.
    if ((bytes[0] >> 4) != 4 || header > bytes.size())
        return bytes;
    // The sum covers the checksum field itself, so the field must be zero while it is taken.
    bytes[10] = bytes[11] = 0;
    const uint16_t checksum = uint16_t(~packet::sum(std::span(bytes).first(header)));
    bytes[10] = uint8_t(checksum >> 8);
    bytes[11] = uint8_t(checksum);
    return bytes;
}

// Writes the value in network byte order into its own copy, so the caller's packet stays good.
// There is no bounds check: at + 1 must lie inside the packet. Pass fixHeader as false when the
// header checksum is itself the thing under test.
Bytes with16(Bytes bytes, size_t at, uint16_t value, bool fixHeader = true)
{
    bytes[at] = uint8_t(value >> 8);
    bytes[at + 1] = uint8_t(value);
    return fixHeader ? fixIpv4Header(bytes) : bytes;
}

// Repairs only the IPv4 header checksum. The UDP checksum stays as it was, which is what the
// changed payload and changed address rows rely on.
Bytes with8(Bytes bytes, size_t at, uint8_t value)
{
    bytes[at] = value;
    return fixIpv4Header(bytes);
}

} // namespace

// Qt Test runs a slot once for each row that its namesake ending in _data adds; the slots without
// one run once.
class TestUdpPacket : public QObject
{
    Q_OBJECT

private slots:
    void buildsWhatTheKernelTakes_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("IPv4") << "203.0.113.2" << "192.0.2.2" << QByteArray(ipv4Hello);
        QTest::newRow("IPv6") << "2001:db8:1::2" << "2001:db8::2" << QByteArray(ipv6Hello);
    }

    void buildsWhatTheKernelTakes()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QByteArray, expected);
        const udp::endpoint source(make_address(from.toStdString()), 7000);
        const udp::endpoint destination(make_address(to.toStdString()), 40000);
        const Bytes built = packet::build(source, destination, text("hello"));
        // Compared as hex because the expected column holds the vector's text. toHex writes
        // lower-case digits, so the vectors must too.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(built.data()), qsizetype(built.size())).toHex(), expected);

        const auto bytes = fromHex(expected.constData()); // the parsed payload points into it
        const auto parsed = packet::parse(bytes);
        QVERIFY(parsed);
        QCOMPARE(parsed->source, source);
        QCOMPARE(parsed->destination, destination);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(parsed->payload.data()), qsizetype(parsed->payload.size())),
                 QByteArray("hello"));
    }

    // Every size up to the largest one packet carries, both ways; one byte more does not fit.
    void roundTripsUpToTheLargestDatagram_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("largest");
        // IPv4's 16-bit total length counts its 20-byte header and UDP's 8, leaving 65507. IPv6's
        // payload length leaves out its own 40-byte header, so only UDP's 8 come off, leaving
        // 65527.
        QTest::newRow("IPv4") << "192.0.2.2" << "198.18.0.5" << 65535 - 28;
        QTest::newRow("IPv6") << "2001:db8::2" << "2001:db8:1::2" << 65535 - 8;
    }

    void roundTripsUpToTheLargestDatagram()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, largest);
        const udp::endpoint source(make_address(from.toStdString()), 53000);
        const udp::endpoint destination(make_address(to.toStdString()), 443);
        // Covers the empty payload and odd sizes, where the 16-bit checksum has a lone last byte.
        for (const int size : {0, 1, 2, 1399, 1400, 9000, largest}) {
            Bytes payload(static_cast<size_t>(size));
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = uint8_t(i * 7 + 3);
            const Bytes built = packet::build(source, destination, payload);
            const auto parsed = packet::parse(built);
            QVERIFY2(parsed, qPrintable(QString::number(size)));
            QCOMPARE(parsed->source, source);
            QCOMPARE(parsed->destination, destination);
            // With both ends given, std::equal also fails when the lengths differ.
            QVERIFY(std::equal(payload.begin(), payload.end(), parsed->payload.begin(), parsed->payload.end()));
        }
        // An empty result is how build reports that it cannot make the packet.
        QVERIFY(packet::build(source, destination, Bytes(size_t(largest) + 1)).empty());
        // The destination is IPv6 in both rows, so the IPv4 source must get nothing for mixed
        // families, while the IPv6 source must get a packet.
        QVERIFY(packet::build(source, udp::endpoint(make_address("::1"), 1), Bytes(1)).empty() ==
                source.address().is_v4());
    }

    void refusesMalformedPackets_data()
    {
        QTest::addColumn<Bytes>("bytes");
        const Bytes v4 = fromHex(ipv4Hello);
        const Bytes v6 = fromHex(ipv6Hello);
        const auto cut = [](const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + long(size)); };
        QTest::newRow("empty") << Bytes();
        QTest::newRow("version 5") << with8(v4, 0, 0x55);
        QTest::newRow("IPv4 header shorter than 20") << with8(v4, 0, 0x44);
        // 0x4f claims 15 * 4 = 60 bytes, and the packet has 33.
        QTest::newRow("IPv4 header longer than the packet") << with8(v4, 0, 0x4f);
        QTest::newRow("IPv4 total length past the end") << with16(v4, 2, uint16_t(v4.size() + 1));
        QTest::newRow("IPv4 total length inside the header") << with16(v4, 2, 19);
        QTest::newRow("IPv4 header checksum") << with16(v4, 10, 0x1234, false);
        QTest::newRow("IPv4 more fragments") << with16(v4, 6, 0x2000);
        // The low 13 bits of this field are the fragment offset; a nonzero one marks a later
        // piece, which has no UDP header of its own.
        QTest::newRow("IPv4 fragment offset") << with16(v4, 6, 0x0001);
        QTest::newRow("IPv4 TCP") << with8(v4, 9, 6);
        QTest::newRow("IPv4 UDP length under 8") << with16(v4, 24, 7);
        // The packet carries 33 - 20 = 13 bytes of UDP, so 14 is one too many.
        QTest::newRow("IPv4 UDP length past the packet") << with16(v4, 24, 14);
        QTest::newRow("IPv4 UDP checksum") << with16(v4, 26, 0x1234);
        QTest::newRow("IPv4 payload changed") << with8(v4, 30, 'j');
        QTest::newRow("IPv6 header cut") << cut(v6, 39);
        // The vector is 53 bytes long, so this claims 14 bytes after the 40-byte header, where 13
        // follow.
        QTest::newRow("IPv6 payload length past the end") << with16(v6, 4, uint16_t(v6.size() - 39));
        QTest::newRow("IPv6 jumbogram") << with16(v6, 4, 0);
        QTest::newRow("IPv6 fragment header") << with8(v6, 6, 44);
        QTest::newRow("IPv6 TCP") << with8(v6, 6, 6);
        // Zero means "no checksum" over IPv4 only; over IPv6 the UDP checksum is compulsory.
        QTest::newRow("IPv6 zero UDP checksum") << with16(v6, 46, 0);
        QTest::newRow("IPv6 UDP checksum") << with16(v6, 46, 0x1234);
        // Byte 9 belongs to the source address, which only the UDP checksum's pseudo-header
        // protects.
        QTest::newRow("IPv6 source changed") << with8(v6, 9, 0xb9);
        // A hop-by-hop header that claims more than there is.
        Bytes hopByHop = with8(v6, 6, 0);
        // The second byte counts 8-byte units after the first eight, so 200 claims 201 * 8 = 1608
        // bytes.
        hopByHop.insert(hopByHop.begin() + 40, {17, 200, 0, 0, 0, 0, 0, 0});
        // The payload length grows with the insertion, to 21, so the extension's own length is the
        // only lie left.
        QTest::newRow("IPv6 extension header past the end") << with16(hopByHop, 4, uint16_t(hopByHop.size() - 40));
    }

    void refusesMalformedPackets()
    {
        QFETCH(Bytes, bytes);
        QVERIFY(!packet::parse(bytes));
    }

    // Each cut of a good packet, and each one-byte change of its headers (but IPv4's unused ones:
    // type of service, identification, TTL), is refused.
    void refusesEveryCutAndEveryHeaderChange()
    {
        for (const char* hex : {ipv4Hello, ipv6Hello}) {
            const Bytes good = fromHex(hex);
            QVERIFY(packet::parse(good));
            for (size_t size = 0; size < good.size(); ++size)
                QVERIFY2(!packet::parse(Bytes(good.begin(), good.begin() + long(size))), qPrintable(QString::number(size)));
            const bool v4 = (good[0] >> 4) == 4;
            // The IP header plus UDP's 8 bytes: 20 + 8 or 40 + 8.
            const size_t headers = v4 ? 28 : 48;
            for (size_t at = 0; at < headers; ++at) {
                if (v4 && (at == 1 || at == 4 || at == 5 || at == 8))
                    continue;
                // IPv6's traffic class, flow label and hop limit are not checked either.
                if (!v4 && (at == 1 || at == 2 || at == 3 || at == 7))
                    continue;
                Bytes changed = good;
                // Flips one bit and leaves the checksums alone, so a field with no check of its
                // own is still caught by the sum that covers it.
                changed[at] ^= 0x10;
                QVERIFY2(!packet::parse(changed), qPrintable(QStringLiteral("%1 at %2").arg(hex).arg(at)));
            }
        }
    }

    // What a sender may add: an IPv4 datagram without a UDP checksum, an IPv6 hop-by-hop header,
    // a link's padding past the IP length.
    void acceptsWhatSendersMayAdd()
    {
        const Bytes v4 = fromHex(ipv4Hello);
        QVERIFY(packet::parse(with16(v4, 26, 0)));
        Bytes padded = v4;
        // The total length still says 33, so the parser has to go by it and not by the buffer's
        // size.
        padded.insert(padded.end(), 6, 0);
        QVERIFY(packet::parse(padded));

        Bytes hopByHop = with8(fromHex(ipv6Hello), 6, 0);
        // A length byte of 0 means eight bytes in all: two of header, then PadN's type, its length
        // 4 and four zeros.
        hopByHop.insert(hopByHop.begin() + 40, {17, 0, 1, 4, 0, 0, 0, 0}); // next: UDP; a PadN option
        // The UDP checksum needs no change, as its pseudo-header takes the UDP length and
        // protocol, not the extension header.
        hopByHop = with16(hopByHop, 4, uint16_t(hopByHop.size() - 40));
        const auto parsed = packet::parse(hopByHop);
        QVERIFY(parsed);
        QCOMPARE(parsed->payload.size(), size_t(5));
        QCOMPARE(parsed->destination.port(), uint16_t(40000));
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The moc include after it is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestUdpPacket)
#include "tst_udp_packet.moc"
