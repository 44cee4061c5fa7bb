#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pxcore
{

// UDP datagrams as whole IPv4 or IPv6 packets, the way a TUN device or a virtual adapter hands them
// over and takes them back. Platform-neutral: bytes in, bytes out.
namespace udppacket
{

// The largest IP packet either family carries without jumbograms: an IPv4 total length, or an IPv6
// payload length plus its 40-byte header.
constexpr size_t maxPacket = 65535 + 40;

struct Datagram
{
    asio::ip::udp::endpoint source;
    asio::ip::udp::endpoint destination;
    std::span<const uint8_t> payload; // inside the packet that was parsed
};

// The UDP datagram that a packet carries; nothing for anything else or anything malformed: another
// version or protocol, a short or inconsistent header or length, a bad IPv4 header checksum or UDP
// checksum, a fragment (IPv4 or an IPv6 fragment header), an IPv6 jumbogram. IPv6 extension headers
// before UDP (hop-by-hop, routing, destination options) are skipped. Bytes past the IP length are
// ignored, as a link's padding.
std::optional<Datagram> parse(std::span<const uint8_t> packet);

// An IPv4 or IPv6 packet that carries payload from `from` to `to`, with both checksums (IPv4's
// header, UDP's over the pseudo-header). Empty when the families differ or the payload does not fit
// one packet.
std::vector<uint8_t> build(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                           std::span<const uint8_t> payload);

// The Internet checksum (RFC 1071) of bytes, folded, added to a running sum; not yet complemented.
uint32_t sum(std::span<const uint8_t> bytes, uint32_t running = 0);

} // namespace udppacket
} // namespace pxcore
