/*
 * Builds and reads the bytes of UDP proxying inside an HTTP/1.1 connection: the upgrade request
 * and its response, then the capsules that carry datagrams. The parsers keep no state. Given the
 * bytes collected so far, they answer malformed, incomplete with a size to wait for, or complete
 * with the size used, so a caller can drop that many bytes and parse on. A client pairs
 * encodeRequest with parseResponse and a server parseRequest with encodeResponse; after status 101
 * both directions use the same capsule functions.
 */
#include "ConnectUdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

namespace connectudp
{

namespace
{
constexpr std::string_view templatePrefix = "/.well-known/masque/udp/";
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <typename T> Parsed<T> malformed()
{
    return Parsed<T>{Status::malformed, 0, {}};
}

// Spelled out as ASCII ranges so that the result does not depend on the locale, as isalnum would.
bool isUnreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// RFC 6570 simple string expansion: everything but the unreserved characters is percent-encoded.
std::string percentEncode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // The cast matters for bytes from 0x80 up: as a negative char the shift below would index
        // before the table. A colon, 0x3A, becomes %3A, so the host ::1 is written %3A%3A1.
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The reverse of percentEncode, accepting hex digits of either case. An escape that is cut short
// or has a wrong digit fails the whole text instead of passing through as it stands.
std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in %41 the index is 0 and the size 3, so 2 is
        // still in range, while %4 fails here.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Looks for one entry of a comma-separated field, ignoring case and the blanks around it. For
// "keep-alive, Upgrade" the first comma is at 10, and the second item is trimmed to Upgrade and
// matches.
bool containsToken(std::string_view list, std::string_view token)
{
    size_t start = 0;
    while (start <= list.size()) {
        // Without a further comma this is the end of the list, so the last item is still compared;
        // start then becomes size + 1 and ends the loop.
        const size_t comma = std::min(list.find(',', start), list.size());
        std::string_view item = list.substr(start, comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (equalsIgnoringCase(item, token))
            return true;
        start = comma + 1;
    }
    return false;
}

// The views point into the bytes given to parseHeader, so a Header must not outlive them.
struct Header
{
    std::string_view startLine;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    size_t size = 0;
};

// The start line and fields up to the empty line. Incomplete as long as that line has not come.
Parsed<Header> parseHeader(std::span<const uint8_t> bytes)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // The size limit is what ends the wait for a peer that never sends the empty line. Below
        // it, one more byte is asked for, since the place of the end is not known yet.
        if (bytes.size() >= maxHeaderSize)
            return malformed<Header>();
        return Parsed<Header>{Status::incomplete, bytes.size() + 1, {}};
    }
    if (end + 4 > maxHeaderSize)
        return malformed<Header>();
    Header header;
    header.size = end + 4;
    // Keeps the line break of the last line but not the empty line, so each search for a break
    // below succeeds and the loop ends exactly when rest is empty.
    std::string_view rest = text.substr(0, end + 2);
    size_t lineEnd = rest.find("\r\n");
    header.startLine = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    while (!rest.empty()) {
        lineEnd = rest.find("\r\n");
        const std::string_view line = rest.substr(0, lineEnd);
        rest.remove_prefix(lineEnd + 2);
        const size_t colon = line.find(':');
        // A field line needs a name before its colon. This also refuses continuation lines that
        // hold no colon.
        if (colon == std::string_view::npos || colon == 0)
            return malformed<Header>();
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        header.fields.emplace_back(line.substr(0, colon), value);
    }
    return Parsed<Header>{Status::complete, header.size, std::move(header)};
}

// The first field of that name wins when it is repeated; names compare without regard to case.
std::optional<std::string_view> field(const Header& header, std::string_view name)
{
    for (const auto& [key, value] : header.fields)
        if (equalsIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

// Accepts 1 to 65535 and nothing but digits. Parsing into a wider type lets 65536 be seen and
// refused instead of wrapping to 0, and the end check refuses trailing text such as 53x.
std::optional<uint16_t> parsePort(std::string_view text)
{
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(port);
}

// "Basic <token>" into a user name and a password, split at the first colon (RFC 7617).
std::optional<socks5codec::Credentials> basicCredentials(std::string_view value)
{
    const size_t space = value.find(' ');
    if (space == std::string_view::npos || !equalsIgnoringCase(value.substr(0, space), "Basic"))
        return std::nullopt;
    const auto decoded = unbase64(value.substr(space + 1));
    if (!decoded)
        return std::nullopt;
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    // Only the first colon separates, so a password may hold more of them: user:a:b gives user and
    // a:b.
    return socks5codec::Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

} // namespace

// Percent-encoding the host keeps a slash or a line break in it from changing the path or the
// header. An empty host or one with a zero byte gives no request, matching what parseRequest
// refuses.
std::optional<std::string> encodeRequest(const std::string& authority,
                                         const std::string& targetHost,
                                         uint16_t targetPort,
                                         const socks5codec::Credentials& credentials)
{
    if (targetHost.empty() || targetHost.find('\0') != std::string::npos)
        return std::nullopt;
    return "GET " + std::string(templatePrefix) + percentEncode(targetHost) + "/" + std::to_string(targetPort) +
           "/ HTTP/1.1\r\nHost: " + authority +
           "\r\nConnection: Upgrade\r\nUpgrade: connect-udp\r\nCapsule-Protocol: ?1\r\n"
           "Proxy-Authorization: Basic " +
           base64(credentials.username + ":" + credentials.password) + "\r\n\r\n";
}

// A request is malformed if its path, host, port or upgrade fields are wrong. Missing or
// unreadable credentials do not make it so: they stay empty and the request is complete, which
// leaves the decision on access to the caller.
Parsed<Request> parseRequest(std::span<const uint8_t> bytes)
{
    const auto header = parseHeader(bytes);
    if (header.status != Status::complete)
        return Parsed<Request>{header.status, header.size, {}};
    const std::string_view line = header.value.startLine;
    constexpr std::string_view method = "GET ";
    constexpr std::string_view protocol = " HTTP/1.1";
    // The length check keeps the method and protocol from sharing a space: "GET HTTP/1.1" passes
    // both text tests but has 12 characters where 13 are needed.
    if (line.size() < method.size() + protocol.size() || !line.starts_with(method) || !line.ends_with(protocol))
        return malformed<Request>();
    std::string_view path = line.substr(method.size(), line.size() - method.size() - protocol.size());
    if (!path.starts_with(templatePrefix) || !path.ends_with("/"))
        return malformed<Request>();
    // Leaves host/port without the final slash. A path that is only the prefix leaves nothing here
    // and fails for want of a slash.
    path = path.substr(templatePrefix.size(), path.size() - templatePrefix.size() - 1);
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos)
        return malformed<Request>();
    // Decoding comes after the split, so an encoded slash stays part of the host. The zero byte is
    // checked on the decoded text because %00 only shows there.
    const auto host = percentDecode(path.substr(0, slash));
    const auto port = parsePort(path.substr(slash + 1));
    if (!host || host->empty() || host->find('\0') != std::string::npos || !port)
        return malformed<Request>();
    const auto upgrade = field(header.value, "Upgrade");
    const auto connection = field(header.value, "Connection");
    if (!upgrade || !equalsIgnoringCase(*upgrade, "connect-udp") || !connection ||
        !containsToken(*connection, "upgrade"))
        return malformed<Request>();
    Request request{*host, *port, std::nullopt};
    if (const auto authorization = field(header.value, "Proxy-Authorization"))
        request.credentials = basicCredentials(*authorization);
    return Parsed<Request>{Status::complete, header.size, std::move(request)};
}

// The refusals carry no body and close the connection; 101 has no Connection: close, since the
// capsules follow on the same connection.
std::string encodeResponse(int status)
{
    switch (status) {
    case 101:
        return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: connect-udp\r\n"
               "Capsule-Protocol: ?1\r\n\r\n";
    case 407:
        return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n";
    case 400:
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    default:
        return "HTTP/1.1 " + std::to_string(status) + " Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
}

// Any well-formed status is complete, refusals included, so the caller must compare the value with
// 101 before sending capsules. A 101 that does not name connect-udp is malformed.
Parsed<int> parseResponse(std::span<const uint8_t> bytes)
{
    const auto header = parseHeader(bytes);
    if (header.status != Status::complete)
        return Parsed<int>{header.status, header.size, 0};
    const std::string_view line = header.value.startLine;
    if (!line.starts_with("HTTP/1.1 ") || line.size() < 12)
        return malformed<int>();
    int status = 0;
    // The status fills the three characters after "HTTP/1.1 ", at 9 to 11. The reason may be
    // absent, but what follows directly must be a space, so 2000 is not read as 200.
    const auto [end, error] = std::from_chars(line.data() + 9, line.data() + 12, status);
    if (error != std::errc() || end != line.data() + 12 || (line.size() > 12 && line[12] != ' '))
        return malformed<int>();
    if (status == 101) {
        const auto upgrade = field(header.value, "Upgrade");
        if (!upgrade || !equalsIgnoringCase(*upgrade, "connect-udp"))
            return malformed<int>();
    }
    return Parsed<int>{Status::complete, header.size, status};
}

// Writes the shortest of four forms, 1, 2, 4 or 8 bytes, with the top two bits of the first byte
// telling which. For 300 that is 0x41 0x2c: 0x40 marks two bytes and 1 is the high part. The value
// must be below 2^62 to leave those bits free.
void appendVarint(std::vector<uint8_t>& out, uint64_t value)
{
    if (value < 0x40) {
        out.push_back(static_cast<uint8_t>(value));
    } else if (value < 0x4000) {
        out.push_back(static_cast<uint8_t>(0x40 | value >> 8));
        out.push_back(static_cast<uint8_t>(value));
    } else if (value < 0x40000000) {
        out.push_back(static_cast<uint8_t>(0x80 | value >> 24));
        for (int shift = 16; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(value >> shift));
    } else {
        out.push_back(static_cast<uint8_t>(0xc0 | value >> 56));
        for (int shift = 48; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

Parsed<uint64_t> parseVarint(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return Parsed<uint64_t>{Status::incomplete, 1, 0};
    // The top two bits, 0 to 3, give 1, 2, 4 or 8 bytes. With 0x41 0x2c the length is 2, and 1 <<
    // 8 | 0x2c is 300 again.
    const size_t length = size_t{1} << (bytes[0] >> 6);
    if (bytes.size() < length)
        return Parsed<uint64_t>{Status::incomplete, length, 0};
    uint64_t value = bytes[0] & 0x3f;
    for (size_t i = 1; i < length; ++i)
        value = value << 8 | bytes[i];
    return Parsed<uint64_t>{Status::complete, length, value};
}

std::vector<uint8_t> encodeDatagram(std::span<const uint8_t> payload)
{
    std::vector<uint8_t> out;
    out.reserve(payload.size() + 6);
    appendVarint(out, capsuleDatagram);
    // The length counts the context ID's single byte as well as the payload. A payload of 63 bytes
    // has length 64, which already takes the two-byte form 0x40 0x40.
    appendVarint(out, payload.size() + 1);
    appendVarint(out, 0); // context ID: the UDP payload
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Returns the place of the value as an offset into the bytes, without copying. When incomplete,
// the size is the total needed for the next step, so it can grow from call to call as the type,
// the length and then the value become readable.
Parsed<Capsule> parseCapsule(std::span<const uint8_t> bytes)
{
    const auto type = parseVarint(bytes);
    if (type.status != Status::complete)
        return Parsed<Capsule>{type.status, type.size, {}};
    const auto length = parseVarint(bytes.subspan(type.size));
    if (length.status != Status::complete)
        return Parsed<Capsule>{length.status, type.size + length.size, {}};
    // Checked before the value is awaited or added to the offset, so a huge announced length
    // neither makes the caller collect that much nor overflows the sum.
    if (length.value > maxCapsuleValue)
        return malformed<Capsule>();
    const size_t offset = type.size + length.size;
    const size_t end = offset + static_cast<size_t>(length.value);
    if (bytes.size() < end)
        return Parsed<Capsule>{Status::incomplete, end, {}};
    return Parsed<Capsule>{Status::complete, end, Capsule{type.value, offset, static_cast<size_t>(length.value)}};
}

// Needs the same bytes parseCapsule was given, as the offset counts from their start, and the
// result points into them. No value means a capsule of another type or context; an empty span is a
// real datagram without payload.
std::optional<std::span<const uint8_t>> udpPayload(std::span<const uint8_t> capsuleBytes, const Capsule& capsule)
{
    if (capsule.type != capsuleDatagram)
        return std::nullopt;
    const auto value = capsuleBytes.subspan(capsule.valueOffset, capsule.valueLength);
    const auto context = parseVarint(value);
    if (context.status != Status::complete || context.value != 0)
        return std::nullopt;
    return value.subspan(context.size);
}

std::string base64(std::string_view bytes)
{
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Going through uint8_t keeps bytes from 0x80 up from being sign-extended over their
        // neighbours.
        const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += alphabet[n >> shift & 0x3f];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, padded to four characters: the single byte M, 77, gives the
        // indices 19 and 16 and so TQ==.
        uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (rest == 2)
            n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        out += alphabet[n >> 18 & 0x3f];
        out += alphabet[n >> 12 & 0x3f];
        out += rest == 2 ? alphabet[n >> 6 & 0x3f] : '=';
        out += '=';
    }
    return out;
}

// Strict: padding is required, and blanks, line breaks or characters outside the alphabet fail the
// whole text. An empty text decodes to an empty string.
std::optional<std::string> unbase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t n = 0;
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // strchr would find the alphabet's own terminator for a zero byte and give index 64,
            // so that byte is ruled out first.
            const char* at = c == '\0' ? nullptr : std::strchr(alphabet, c);
            // Padding only at the very end, and at most two.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
                n <<= 6;
                continue;
            }
            // A character after padding is refused here, so "TQ=x" fails.
            if (!at || padding > 0)
                return std::nullopt;
            n = n << 6 | static_cast<uint32_t>(at - alphabet);
        }
        // Each padding character stands for one byte fewer: TQ== has two, and only the first byte,
        // 77 or M, is written.
        out += static_cast<char>(n >> 16 & 0xff);
        if (padding < 2)
            out += static_cast<char>(n >> 8 & 0xff);
        if (padding < 1)
            out += static_cast<char>(n & 0xff);
    }
    return out;
}

} // namespace connectudp
