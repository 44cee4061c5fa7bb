#pragma once

#include "Socks5Codec.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// UDP inside a TCP connection, as RFC 9298 ("Proxying UDP in HTTP") carries it over HTTP/1.1: the
// client asks for the default URI template, /.well-known/masque/udp/{target_host}/{target_port}/,
// with "Upgrade: connect-udp" and "Capsule-Protocol: ?1" (and, ours, Basic credentials in
// Proxy-Authorization, RFC 7617); the proxy answers "101 Switching Protocols"; from then on both
// directions are a stream of capsules (RFC 9297 section 3.2), each datagram one DATAGRAM capsule
// (type 0) whose value is a context ID of 0 and the UDP payload. One connection carries one flow
// to one target. The proxy listens on the same port as SOCKS5: a request starts with "G", SOCKS5
// with 0x05.
namespace connectudp
{

using socks5codec::Parsed;
using socks5codec::Status;

inline constexpr uint64_t capsuleDatagram = 0x00;
// Larger values are refused: a UDP payload is never longer than 65,535 bytes.
inline constexpr size_t maxCapsuleValue = 65535 + 8;
inline constexpr size_t maxHeaderSize = 8192;

struct Request
{
    std::string targetHost; // an address's text, or a name
    uint16_t targetPort = 0;
    std::optional<socks5codec::Credentials> credentials;
};

// Nothing when the target host is empty or holds a NUL byte.
std::optional<std::string> encodeRequest(const std::string& authority,
                                         const std::string& targetHost,
                                         uint16_t targetPort,
                                         const socks5codec::Credentials& credentials);
// A request that is not a connect-udp one for the default template is malformed. Incomplete
// answers bytes.size() + 1: how far a header reaches is known only at its end.
Parsed<Request> parseRequest(std::span<const uint8_t> bytes);

// 101 with the upgrade's headers for 101; else the status with an empty body (407 asks for Basic).
std::string encodeResponse(int status);
// The status code once the whole header is there.
Parsed<int> parseResponse(std::span<const uint8_t> bytes);

// RFC 9000 section 16 variable-length integers.
void appendVarint(std::vector<uint8_t>& out, uint64_t value);
Parsed<uint64_t> parseVarint(std::span<const uint8_t> bytes);

std::vector<uint8_t> encodeDatagram(std::span<const uint8_t> payload);

struct Capsule
{
    uint64_t type = 0;
    size_t valueOffset = 0; // from the capsule's start
    size_t valueLength = 0;
};
Parsed<Capsule> parseCapsule(std::span<const uint8_t> bytes);
// The UDP payload of a DATAGRAM capsule with context ID 0; nothing for any other capsule, which
// the receiver skips.
std::optional<std::span<const uint8_t>> udpPayload(std::span<const uint8_t> capsuleBytes, const Capsule& capsule);

std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);

} // namespace connectudp
