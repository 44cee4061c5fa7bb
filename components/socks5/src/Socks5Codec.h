#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// SOCKS5 on the wire (RFC 1928, username/password authentication as in RFC 1929), for both ends:
// the core's client and inbound, and the sandbox's gateway. Pure functions over bytes: encoders
// answer the bytes to send, parsers take what has arrived so far and tell whether one whole message
// is there, how many bytes it took, or how many they need at least.
namespace socks5codec
{

inline constexpr uint8_t version = 0x05;
inline constexpr uint8_t authVersion = 0x01;

inline constexpr uint8_t methodNone = 0x00;
inline constexpr uint8_t methodPassword = 0x02;
inline constexpr uint8_t methodNoneAcceptable = 0xff;

inline constexpr uint8_t commandConnect = 0x01;
inline constexpr uint8_t commandBind = 0x02;
inline constexpr uint8_t commandUdpAssociate = 0x03;

inline constexpr uint8_t replySucceeded = 0x00;
inline constexpr uint8_t replyGeneralFailure = 0x01;
inline constexpr uint8_t replyNotAllowed = 0x02;
inline constexpr uint8_t replyNetworkUnreachable = 0x03;
inline constexpr uint8_t replyHostUnreachable = 0x04;
inline constexpr uint8_t replyConnectionRefused = 0x05;
inline constexpr uint8_t replyTtlExpired = 0x06;
inline constexpr uint8_t replyCommandNotSupported = 0x07;
inline constexpr uint8_t replyAddressNotSupported = 0x08;

enum class AddressType : uint8_t
{
    ipv4 = 0x01,
    domain = 0x03,
    ipv6 = 0x04,
};

// DST/BND.ADDR and .PORT. An address travels in its text form ("192.0.2.1", "2001:db8::1"); a name
// as it came.
struct Address
{
    AddressType type = AddressType::ipv4;
    std::string host;
    uint16_t port = 0;

    // An address literal becomes type 1 or 4, anything else a name (type 3).
    static Address of(const std::string& host, uint16_t port);
    bool operator==(const Address&) const = default;
};

enum class Status
{
    complete,
    incomplete,         // `size` is how many bytes the message needs at least
    malformed,          // not this protocol, or a value that it forbids
    unsupportedAddress, // an address type other than 1, 3 and 4 (answered with reply 0x08)
    closed,             // the stream ended or failed before the message was whole (see readMessage)
};

template <typename T> struct Parsed
{
    Status status = Status::malformed;
    size_t size = 0; // complete: the message's length; incomplete: the least length it can have
    T value{};
};

// An IPv4 address (4 bytes) or an IPv6 one (16), in network order as packets and SOCKS5 carry them.
asio::ip::address addressFromBytes(std::span<const uint8_t> bytes);

// Client: VER NMETHODS METHODS; server: the methods offered.
std::vector<uint8_t> encodeGreeting(std::span<const uint8_t> methods);
Parsed<std::vector<uint8_t>> parseGreeting(std::span<const uint8_t> bytes);

// Server: VER METHOD; client: the method chosen.
std::vector<uint8_t> encodeMethodChoice(uint8_t method);
Parsed<uint8_t> parseMethodChoice(std::span<const uint8_t> bytes);

// RFC 1929. Nothing when the user name or password is longer than 255 bytes.
struct Credentials
{
    std::string username;
    std::string password;
};
std::optional<std::vector<uint8_t>> encodeCredentials(const std::string& username, const std::string& password);
Parsed<Credentials> parseCredentials(std::span<const uint8_t> bytes);
std::vector<uint8_t> encodeAuthStatus(bool accepted);
// The STATUS byte (0 is success); the version byte is not checked, as servers differ there.
Parsed<uint8_t> parseAuthStatus(std::span<const uint8_t> bytes);

// VER CMD RSV ATYP DST.ADDR DST.PORT. Nothing when a name is empty or longer than 255 bytes, or
// an address is no address of its type.
struct Request
{
    uint8_t command = commandConnect;
    Address destination;
};
std::optional<std::vector<uint8_t>> encodeRequest(uint8_t command, const Address& destination);
Parsed<Request> parseRequest(std::span<const uint8_t> bytes);

// VER REP RSV ATYP BND.ADDR BND.PORT
struct Reply
{
    uint8_t code = replyGeneralFailure;
    Address bound;
};
std::vector<uint8_t> encodeReply(uint8_t code, const Address& bound = {});
Parsed<Reply> parseReply(std::span<const uint8_t> bytes);

// The UDP request header of RFC 1928 section 7 (RSV FRAG ATYP DST.ADDR DST.PORT) before each
// datagram's data. Parsed, `size` is the header's length: the data follows it.
struct UdpHeader
{
    uint8_t fragment = 0;
    Address address;
};
std::optional<std::vector<uint8_t>> encodeUdpHeader(const Address& address);
Parsed<UdpHeader> parseUdpHeader(std::span<const uint8_t> datagram);

} // namespace socks5codec
