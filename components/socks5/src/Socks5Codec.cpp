/*
 * Turns SOCKS5 messages into bytes and back without touching a socket. Each parser works on a
 * prefix of the stream from its first byte, so a caller that gets an incomplete result adds bytes
 * and parses again from the start; no state is kept between calls. Requests, replies and UDP
 * headers share one address format, read by parseAddress and written by appendAddress after three
 * leading bytes. Sizes count from the start of the message, so a caller can find what follows it.
 */
#include "Socks5Codec.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <initializer_list>

namespace socks5codec
{

namespace
{

// The size given must exceed the bytes already present, as each caller's length check ensures:
// readMessage subtracts what it has from this number to decide how much to read, and a smaller one
// would wrap around.
template <typename T> Parsed<T> incomplete(size_t atLeast)
{
    return Parsed<T>{Status::incomplete, atLeast, {}};
}

template <typename T> Parsed<T> malformed()
{
    return Parsed<T>{Status::malformed, 0, {}};
}

template <typename T> Parsed<T> complete(size_t size, T value)
{
    return Parsed<T>{Status::complete, size, std::move(value)};
}

// Network byte order, high byte first: 0x01 0xBB gives 0x01 * 256 + 0xBB = 443. The caller must
// have checked that both bytes are there.
uint16_t portAt(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

} // namespace

asio::ip::address addressFromBytes(std::span<const uint8_t> bytes)
{
    if (bytes.size() == 4) {
        asio::ip::address_v4::bytes_type raw;
        std::copy_n(bytes.begin(), raw.size(), raw.begin());
        return asio::ip::address_v4(raw);
    }
    // Zeroed first because the copy is bounded by both lengths: a shorter span leaves zeros at the
    // end, and bytes past the sixteenth are ignored.
    asio::ip::address_v6::bytes_type raw{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), raw.size()), raw.begin());
    return asio::ip::address_v6(raw);
}

namespace
{

// ATYP ADDR PORT from `at` on; `size` counts from the start of `bytes`.
Parsed<Address> parseAddress(std::span<const uint8_t> bytes, size_t at)
{
    if (bytes.size() < at + 1)
        return incomplete<Address>(at + 1);
    Address address;
    size_t end = 0;
    switch (bytes[at]) {
    case static_cast<uint8_t>(AddressType::ipv4): {
        // Type byte, four address bytes and two port bytes. With the address at offset 3, as in a
        // request, the message ends at 3 + 1 + 4 + 2 = 10.
        end = at + 1 + 4 + 2;
        if (bytes.size() < end)
            return incomplete<Address>(end);
        address.type = AddressType::ipv4;
        address.host = addressFromBytes(bytes.subspan(at + 1, 4)).to_string();
        break;
    }
    case static_cast<uint8_t>(AddressType::ipv6): {
        end = at + 1 + 16 + 2;
        if (bytes.size() < end)
            return incomplete<Address>(end);
        address.type = AddressType::ipv6;
        address.host = addressFromBytes(bytes.subspan(at + 1, 16)).to_string();
        break;
    }
    case static_cast<uint8_t>(AddressType::domain): {
        // The length byte has to arrive before the full size can be known, so a name may be
        // reported incomplete twice, with a larger minimum the second time.
        if (bytes.size() < at + 2)
            return incomplete<Address>(at + 2);
        const size_t length = bytes[at + 1];
        // An empty name names nothing. (A NUL byte in a name is the caller's to refuse.)
        if (length == 0)
            return malformed<Address>();
        // For an 11-byte name at offset 3 the end is 3 + 2 + 11 + 2 = 18: the name fills offsets 5
        // to 15 and the port 16 and 17.
        end = at + 2 + length + 2;
        if (bytes.size() < end)
            return incomplete<Address>(end);
        address.type = AddressType::domain;
        address.host.assign(reinterpret_cast<const char*>(bytes.data() + at + 2), length);
        break;
    }
    default:
        return Parsed<Address>{Status::unsupportedAddress, 0, {}};
    }
    // Every accepted type ends with the port, so it is found by counting back from the end.
    address.port = portAt(bytes, end - 2);
    return complete(end, std::move(address));
}

// The first bytes of a message, with room for the rest (reserving first also keeps g++ 12 from
// a false out-of-bounds warning about the inserts that follow).
std::vector<uint8_t> begin(std::initializer_list<uint8_t> head, size_t more)
{
    std::vector<uint8_t> out;
    out.reserve(head.size() + more);
    out.insert(out.end(), head.begin(), head.end());
    return out;
}

// Appends type, address and port. On false, `out` already holds the type byte, so callers must
// discard or replace the buffer.
bool appendAddress(std::vector<uint8_t>& out, const Address& address)
{
    out.push_back(static_cast<uint8_t>(address.type));
    std::error_code error;
    switch (address.type) {
    case AddressType::ipv4: {
        // With an error code passed, a bad literal does not throw; the bytes converted here are
        // then dropped by the check that follows.
        const auto raw = asio::ip::make_address_v4(address.host, error).to_bytes();
        if (error)
            return false;
        out.insert(out.end(), raw.begin(), raw.end());
        break;
    }
    case AddressType::ipv6: {
        const auto raw = asio::ip::make_address_v6(address.host, error).to_bytes();
        if (error)
            return false;
        out.insert(out.end(), raw.begin(), raw.end());
        break;
    }
    case AddressType::domain:
        // The length goes into a single byte, so 255 is the longest name that can be written, and
        // parseAddress would refuse an empty one.
        if (address.host.empty() || address.host.size() > 255)
            return false;
        out.push_back(static_cast<uint8_t>(address.host.size()));
        out.insert(out.end(), address.host.begin(), address.host.end());
        break;
    default:
        return false;
    }
    out.push_back(static_cast<uint8_t>(address.port >> 8));
    out.push_back(static_cast<uint8_t>(address.port & 0xff));
    return true;
}

} // namespace

// Tries the text as an address literal first. Equal addresses in different spellings get the same
// host text, so "2001:DB8:0::1" compares equal to "2001:db8::1". A name is kept unchanged, and its
// length is checked only when it is encoded.
Address Address::of(const std::string& host, uint16_t port)
{
    std::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error)
        return Address{AddressType::domain, host, port};
    // The canonical text, which is also what a parsed address reads as.
    return Address{address.is_v4() ? AddressType::ipv4 : AddressType::ipv6, address.to_string(), port};
}

std::vector<uint8_t> encodeGreeting(std::span<const uint8_t> methods)
{
    std::vector<uint8_t> out = begin({version, static_cast<uint8_t>(methods.size())}, methods.size());
    out.insert(out.end(), methods.begin(), methods.end());
    return out;
}

Parsed<std::vector<uint8_t>> parseGreeting(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 2)
        return incomplete<std::vector<uint8_t>>(2);
    // A greeting that offers no methods is refused here, before any further bytes are waited for.
    if (bytes[0] != version || bytes[1] == 0)
        return malformed<std::vector<uint8_t>>();
    // For 05 02 00 02 the end is 2 + 2 = 4, and the methods are the last two bytes.
    const size_t end = 2 + size_t{bytes[1]};
    if (bytes.size() < end)
        return incomplete<std::vector<uint8_t>>(end);
    return complete(end, std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + static_cast<std::ptrdiff_t>(end)));
}

std::vector<uint8_t> encodeMethodChoice(uint8_t method)
{
    return {version, method};
}

Parsed<uint8_t> parseMethodChoice(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 2)
        return incomplete<uint8_t>(2);
    if (bytes[0] != version)
        return malformed<uint8_t>();
    return complete<uint8_t>(2, bytes[1]);
}

std::optional<std::vector<uint8_t>> encodeCredentials(const std::string& username, const std::string& password)
{
    // Checked before the casts below, which would otherwise cut a longer length down to its low
    // byte and misplace the password.
    if (username.size() > 255 || password.size() > 255)
        return std::nullopt;
    std::vector<uint8_t> out = begin({authVersion, static_cast<uint8_t>(username.size())}, 256 + 256);
    out.insert(out.end(), username.begin(), username.end());
    out.push_back(static_cast<uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

Parsed<Credentials> parseCredentials(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 2)
        return incomplete<Credentials>(2);
    if (bytes[0] != authVersion)
        return malformed<Credentials>();
    // Two lengths are found in turn, the second only once the user name is whole. With a 3-byte
    // name and a 2-byte password, userEnd is 5, where the password's length byte sits, so 6 bytes
    // are needed first and then 5 + 1 + 2 = 8.
    const size_t userEnd = 2 + size_t{bytes[1]};
    if (bytes.size() < userEnd + 1)
        return incomplete<Credentials>(userEnd + 1);
    const size_t end = userEnd + 1 + bytes[userEnd];
    if (bytes.size() < end)
        return incomplete<Credentials>(end);
    Credentials credentials;
    credentials.username.assign(reinterpret_cast<const char*>(bytes.data() + 2), userEnd - 2);
    credentials.password.assign(reinterpret_cast<const char*>(bytes.data() + userEnd + 1), end - userEnd - 1);
    return complete(end, std::move(credentials));
}

std::vector<uint8_t> encodeAuthStatus(bool accepted)
{
    return {authVersion, static_cast<uint8_t>(accepted ? 0x00 : 0x01)};
}

Parsed<uint8_t> parseAuthStatus(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 2)
        return incomplete<uint8_t>(2);
    return complete<uint8_t>(2, bytes[1]);
}

std::optional<std::vector<uint8_t>> encodeRequest(uint8_t command, const Address& destination)
{
    // Room for the longest address: a type byte, a length byte with up to 255 bytes of name, and
    // the port.
    std::vector<uint8_t> out = begin({version, command, 0x00}, 1 + 256 + 2);
    if (!appendAddress(out, destination))
        return std::nullopt;
    return out;
}

Parsed<Request> parseRequest(std::span<const uint8_t> bytes)
{
    // Four bytes reach the address type at offset 3. The reserved byte at offset 2 is not checked,
    // and the command is passed on for the caller to judge.
    if (bytes.size() < 4)
        return incomplete<Request>(4);
    if (bytes[0] != version)
        return malformed<Request>();
    auto address = parseAddress(bytes, 3);
    // The size can be passed on as it is, since parseAddress counts from the start of the message
    // and not from the address.
    if (address.status != Status::complete)
        return Parsed<Request>{address.status, address.size, {}};
    return complete(address.size, Request{bytes[1], std::move(address.value)});
}

std::vector<uint8_t> encodeReply(uint8_t code, const Address& bound)
{
    std::vector<uint8_t> out = begin({version, code, 0x00}, 1 + 256 + 2);
    if (!appendAddress(out, bound))
        out = {version, code, 0x00, static_cast<uint8_t>(AddressType::ipv4), 0, 0, 0, 0, 0, 0};
    return out;
}

Parsed<Reply> parseReply(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 4)
        return incomplete<Reply>(4);
    if (bytes[0] != version)
        return malformed<Reply>();
    auto address = parseAddress(bytes, 3);
    // The separate status exists so that a request can be answered with a reply code; whoever
    // reads a reply has nothing to answer, so it becomes a plain fault.
    if (address.status == Status::unsupportedAddress)
        return malformed<Reply>();
    if (address.status != Status::complete)
        return Parsed<Reply>{address.status, address.size, {}};
    return complete(address.size, Reply{bytes[1], std::move(address.value)});
}

std::optional<std::vector<uint8_t>> encodeUdpHeader(const Address& address)
{
    std::vector<uint8_t> out = begin({0x00, 0x00, 0x00}, 1 + 256 + 2);
    if (!appendAddress(out, address))
        return std::nullopt;
    return out;
}

Parsed<UdpHeader> parseUdpHeader(std::span<const uint8_t> datagram)
{
    // A datagram comes whole: what is missing never arrives.
    if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0)
        return malformed<UdpHeader>();
    auto address = parseAddress(datagram, 3);
    // An address cut short counts as malformed, while an unknown type keeps its own status.
    if (address.status != Status::complete)
        return address.status == Status::unsupportedAddress ? Parsed<UdpHeader>{Status::unsupportedAddress, 0, {}}
                                                            : malformed<UdpHeader>();
    // The fragment number is handed over unchecked, so the caller decides what to do with
    // fragments. The size covers the header only: an IPv4 header takes 10 bytes and the data
    // starts at offset 10.
    return complete(address.size, UdpHeader{datagram[2], std::move(address.value)});
}

} // namespace socks5codec
