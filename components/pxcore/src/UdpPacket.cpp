#include "UdpPacket.h"

#include "Socks5Codec.h"

#include <algorithm>

namespace pxcore::udppacket
{

namespace
{

constexpr uint8_t protocolUdp = 17;
constexpr size_t ipv4Header = 20;
constexpr size_t ipv6Header = 40;
constexpr size_t udpHeader = 8;

uint16_t be16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void put16(uint8_t* to, uint16_t value)
{
    to[0] = static_cast<uint8_t>(value >> 8);
    to[1] = static_cast<uint8_t>(value & 0xff);
}

// The pseudo-header's sum: the addresses, the protocol and the UDP length (RFC 768, RFC 8200 8.1).
uint32_t pseudoHeader(std::span<const uint8_t> source, std::span<const uint8_t> destination, size_t udpLength)
{
    const uint8_t tail[4] = {0, protocolUdp, static_cast<uint8_t>(udpLength >> 8), static_cast<uint8_t>(udpLength)};
    // IPv6 carries the length in 32 bits; below 65,536 its upper half is zero, which adds nothing.
    return sum(tail, sum(destination, sum(source)));
}

// The datagram in `udp` (the UDP header and what follows it, up to the IP length), when its own
// length fits and its checksum is right; `optional` is IPv4's "no checksum" (zero).
std::optional<Datagram> parseUdp(std::span<const uint8_t> udp, std::span<const uint8_t> source,
                                 std::span<const uint8_t> destination, bool checksumOptional)
{
    if (udp.size() < udpHeader)
        return std::nullopt;
    const size_t length = be16(udp, 4);
    if (length < udpHeader || length > udp.size())
        return std::nullopt;
    udp = udp.first(length);
    const uint16_t checksum = be16(udp, 6);
    if (checksum == 0 ? !checksumOptional : sum(udp, pseudoHeader(source, destination, length)) != 0xffff)
        return std::nullopt;
    Datagram datagram;
    datagram.payload = udp.subspan(udpHeader);
    datagram.source = asio::ip::udp::endpoint(socks5codec::addressFromBytes(source), be16(udp, 0));
    datagram.destination = asio::ip::udp::endpoint(socks5codec::addressFromBytes(destination), be16(udp, 2));
    return datagram;
}

std::optional<Datagram> parseIpv4(std::span<const uint8_t> packet)
{
    if (packet.size() < ipv4Header)
        return std::nullopt;
    const size_t headerLength = (packet[0] & 0x0f) * 4u;
    const size_t total = be16(packet, 2);
    if (headerLength < ipv4Header || total < headerLength || total > packet.size())
        return std::nullopt;
    packet = packet.first(total);
    const auto header = packet.first(headerLength);
    // More fragments, or an offset: a piece of a datagram, never a whole one.
    const bool fragment = (be16(packet, 6) & 0x3fff) != 0;
    if (sum(header) != 0xffff || fragment || packet[9] != protocolUdp)
        return std::nullopt;
    return parseUdp(packet.subspan(headerLength), header.subspan(12, 4), header.subspan(16, 4), true);
}

std::optional<Datagram> parseIpv6(std::span<const uint8_t> packet)
{
    if (packet.size() < ipv6Header)
        return std::nullopt;
    const size_t payloadLength = be16(packet, 4);
    // Zero is a jumbogram's (its length is in a hop-by-hop option): none of ours.
    if (payloadLength == 0 || ipv6Header + payloadLength > packet.size())
        return std::nullopt;
    packet = packet.first(ipv6Header + payloadLength);
    uint8_t next = packet[6];
    size_t at = ipv6Header;
    constexpr uint8_t hopByHop = 0, routing = 43, destinationOptions = 60;
    for (int headers = 0; next != protocolUdp; ++headers) {
        if (headers == 8 || (next != hopByHop && next != routing && next != destinationOptions) ||
            at + 8 > packet.size())
            return std::nullopt;
        next = packet[at];
        at += (packet[at + 1] + 1u) * 8u;
        if (at > packet.size())
            return std::nullopt;
    }
    return parseUdp(packet.subspan(at), packet.subspan(8, 16), packet.subspan(24, 16), false);
}

} // namespace

uint32_t sum(std::span<const uint8_t> bytes, uint32_t running)
{
    uint64_t total = running;
    size_t at = 0;
    for (; at + 1 < bytes.size(); at += 2)
        total += static_cast<uint32_t>(bytes[at] << 8 | bytes[at + 1]);
    if (at < bytes.size())
        total += static_cast<uint32_t>(bytes[at] << 8);
    while (total >> 16)
        total = (total & 0xffff) + (total >> 16);
    return static_cast<uint32_t>(total);
}

std::optional<Datagram> parse(std::span<const uint8_t> packet)
{
    if (packet.empty())
        return std::nullopt;
    switch (packet[0] >> 4) {
    case 4:
        return parseIpv4(packet);
    case 6:
        return parseIpv6(packet);
    default:
        return std::nullopt;
    }
}

std::vector<uint8_t> build(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                           std::span<const uint8_t> payload)
{
    const bool v4 = from.address().is_v4();
    if (v4 != to.address().is_v4())
        return {};
    const size_t ipHeader = v4 ? ipv4Header : ipv6Header;
    const size_t udpLength = udpHeader + payload.size();
    // IPv4's total length counts its header; IPv6's payload length does not.
    if ((v4 ? ipHeader + udpLength : udpLength) > 0xffff)
        return {};
    std::vector<uint8_t> packet(ipHeader + udpLength, 0);
    uint8_t* ip = packet.data();
    std::span<const uint8_t> source;
    std::span<const uint8_t> destination;
    if (v4) {
        // Whole and never fragmented (RFC 6864: an atomic datagram's identification means nothing).
        ip[0] = 0x45;
        put16(ip + 2, static_cast<uint16_t>(packet.size()));
        put16(ip + 6, 0x4000);
        ip[8] = 64;
        ip[9] = protocolUdp;
        const auto fromBytes = from.address().to_v4().to_bytes();
        const auto toBytes = to.address().to_v4().to_bytes();
        std::copy(fromBytes.begin(), fromBytes.end(), ip + 12);
        std::copy(toBytes.begin(), toBytes.end(), ip + 16);
        put16(ip + 10, static_cast<uint16_t>(~sum(std::span(ip, ipv4Header)) & 0xffff));
        source = std::span<const uint8_t>(ip + 12, 4);
        destination = std::span<const uint8_t>(ip + 16, 4);
    } else {
        ip[0] = 0x60;
        put16(ip + 4, static_cast<uint16_t>(udpLength));
        ip[6] = protocolUdp;
        ip[7] = 64;
        const auto fromBytes = from.address().to_v6().to_bytes();
        const auto toBytes = to.address().to_v6().to_bytes();
        std::copy(fromBytes.begin(), fromBytes.end(), ip + 8);
        std::copy(toBytes.begin(), toBytes.end(), ip + 24);
        source = std::span<const uint8_t>(ip + 8, 16);
        destination = std::span<const uint8_t>(ip + 24, 16);
    }
    uint8_t* udp = ip + ipHeader;
    put16(udp, from.port());
    put16(udp + 2, to.port());
    put16(udp + 4, static_cast<uint16_t>(udpLength));
    std::copy(payload.begin(), payload.end(), udp + udpHeader);
    uint16_t checksum =
        static_cast<uint16_t>(~sum(std::span(udp, udpLength), pseudoHeader(source, destination, udpLength)) & 0xffff);
    // Zero means "none" in IPv4 and is not allowed in IPv6: the same sum's other form.
    if (checksum == 0)
        checksum = 0xffff;
    put16(udp + 6, checksum);
    return packet;
}

} // namespace pxcore::udppacket
