/*
 * Turns the text of a sectioned "key = value" file into a Config and picks the outbound for a
 * requested host. loadConfig reads the file under a size limit and hands its text to parseConfig,
 * which gives each line to the parser of the current section; these all fill the same Config, and
 * the first error ends the parse. Checks that need the whole file, such as whether a rule's
 * outbound exists, run after the last line. Config::route then works on the finished object and
 * walks its rules in file order.
 */
#include "Config.h"

#include <asio/ip/address.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <filesystem>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pxcore
{

namespace
{

// Returns a view into the caller's text, so that text must outlive the result. The carriage return
// counts as blank because lines are cut at the line feed only, which leaves it on files with CRLF
// endings.
std::string_view trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The fields between separators, as written.
std::vector<std::string_view> splitRaw(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        // At the last field "at" is npos, and substr cuts the huge length back to the end of the
        // text. "a,,b" gives "a", "" and "b"; an empty text gives one empty field, so callers may
        // use front() unchecked.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    auto parts = splitRaw(text, separator);
    std::transform(parts.begin(), parts.end(), parts.begin(), trim);
    return parts;
}

// "key = value" or "key=value": both sides trimmed; nothing when there is no "=".
std::optional<std::pair<std::string_view, std::string_view>> keyValue(std::string_view line)
{
    // Only the first "=" separates: "a=b=c" gives "a" and "b=c".
    const size_t at = line.find('=');
    if (at == std::string_view::npos)
        return std::nullopt;
    return std::make_pair(trim(line.substr(0, at)), trim(line.substr(at + 1)));
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
    // above 127 have where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Takes digits only, from the first byte to the last: " 80", "+80" and "80x" are refused, as are 0
// and 65536. A number too large for unsigned is reported by from_chars itself.
std::optional<uint16_t> parsePort(std::string_view text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Names the field, never quotes the line: a [Proxy] line carries the upstream's password.
std::string proxyError(std::string_view field, std::string_view why)
{
    return "[Proxy] " + std::string(field) + ": " + std::string(why);
}

// A credential is everything after "key = " (or "key=") up to the next separator, blanks included:
// the program writes it there unquoted, and a password may begin or end with a blank.
std::string_view credentialValue(std::string_view field)
{
    // Callers have already found a "=" in the field. Exactly one blank after it belongs to the
    // notation: from "password =  a " the value is " a ", with its other blanks kept.
    std::string_view value = field.substr(field.find('=') + 1);
    if (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    return value;
}

// "Direct = direct" or "Socks = socks,host,port,username = u,password = p,udp-over-tcp = true". The line
// is as written, except for the line break.
std::optional<std::string> parseProxy(std::string_view line, Config& config)
{
    const auto pair = keyValue(line);
    if (!pair || pair->first.empty())
        return proxyError("the line", "not \"name = type, ...\"");
    // Both lists come from the same text and separator, so index i is the same field in each: the
    // trimmed one serves for names and plain values, the raw one for credentials.
    const auto rawFields = splitRaw(line.substr(line.find('=') + 1), ',');
    const auto fields = split(line.substr(line.find('=') + 1), ',');
    const std::string type = lower(fields.front());
    Outbound outbound;
    if (type == "direct") {
        outbound.kind = Outbound::Kind::direct;
    } else if (type == "socks" || type == "socks5") {
        if (fields.size() < 2 || fields[1].empty())
            return proxyError("the host (field 2)", "missing");
        if (fields.size() < 3)
            return proxyError("the port (field 3)", "missing");
        outbound.kind = Outbound::Kind::socks;
        outbound.host = fields[1];
        const auto port = parsePort(fields[2]);
        if (!port)
            return proxyError("the port (field 3)", "not a number from 1 to 65535");
        outbound.port = *port;
        // Options may come in any order. Unknown ones and fields without "=" are passed over, and
        // of a repeated option the last one counts.
        for (size_t i = 3; i < fields.size(); ++i) {
            const auto option = keyValue(fields[i]);
            if (!option)
                continue;
            if (option->first == "username")
                outbound.username = credentialValue(rawFields[i]);
            else if (option->first == "password")
                outbound.password = credentialValue(rawFields[i]);
            else if (option->first == "udp-over-tcp")
                outbound.udpOverTcp = option->second == "true";
        }
        // SOCKS5 user name and password authentication sends each length in a single byte, so 255
        // is the most it can carry.
        if (outbound.username.size() > 255)
            return proxyError("the user name", "longer than 255 bytes");
        if (outbound.password.size() > 255)
            return proxyError("the password", "longer than 255 bytes");
    } else {
        return proxyError("the type (field 1)", "unknown outbound type");
    }
    // Reached only when the whole line was accepted. A second line with the same name replaces the
    // first; names are compared with their case.
    config.outbounds[std::string(pair->first)] = outbound;
    return std::nullopt;
}

std::optional<std::string> parseRule(std::string_view line, Config& config)
{
    const auto fields = split(line, ',');
    const std::string type(fields.front());
    Rule rule;
    if (type == "FINAL" && fields.size() == 2) {
        rule.type = Rule::Type::final;
        rule.outbound = fields[1];
    } else if (type == "IP-CIDR" && fields.size() >= 3) {
        const auto network = IpNetwork::parse(fields[1]);
        if (!network)
            return "[Rule] line \"" + std::string(line) + "\": not an IP range";
        rule.type = Rule::Type::ipCidr;
        rule.network = *network;
        rule.outbound = fields[2];
    } else if (type == "DOMAIN-KEYWORD" && fields.size() >= 3) {
        rule.type = Rule::Type::domainKeyword;
        // Config::route searches in the lower-cased host, so a keyword with a capital left in it
        // would never match.
        rule.keyword = lower(fields[1]);
        rule.outbound = fields[2];
    } else {
        return "[Rule] line \"" + std::string(line) + "\": not a rule";
    }
    config.rules.push_back(rule);
    return std::nullopt;
}

// Reports no errors: lines without "=" and unknown keys are passed over, leaving the defaults of
// Config in place.
void parseGeneral(std::string_view line, Config& config)
{
    const auto pair = keyValue(line);
    if (!pair)
        return;
    if (pair->first == "loglevel") {
        config.logLevel = parseLogLevel(pair->second);
    } else if (pair->first == "always-fake-ip") {
        config.alwaysFakeIp = pair->second;
    } else if (pair->first == "dns-server") {
        config.dnsServers.clear();
        for (const auto server : split(pair->second, ','))
            if (!server.empty())
                config.dnsServers.emplace_back(server);
    } else if (pair->first == "tun") {
        config.tun = pair->second;
    }
}

// 1,048,576 bytes, the 1 MiB that loadConfig names in its error text.
constexpr size_t maximumConfigSize = 1 << 20;

// unique_ptr does not call its deleter on a null pointer, so fclose only gets a file that was
// opened.
struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file only: a FIFO would block the start for ever and a device (/dev/zero) never ends.
// Without O_NONBLOCK the open of a FIFO itself would wait for a writer.
FileHandle openConfigFile(const std::string& path, std::string& error)
{
#ifdef _WIN32
    // The path is UTF-8; the narrow calls would read it in the ANSI code page, so it goes wide.
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    // The first call only measures. It gives 0 for an empty path and for bytes that are not valid
    // UTF-8.
    if (length <= 0) {
        error = "cannot read " + path;
        return nullptr;
    }
    // The path's length was passed explicitly, so the measured length holds no terminator; wstring
    // adds its own for c_str().
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(), length);
    std::error_code statusError;
    // This overload reports failure through statusError instead of throwing; the next line uses it
    // to tell a failed query from a path of another kind.
    if (!std::filesystem::is_regular_file(std::filesystem::path(wide), statusError)) {
        error = statusError ? "cannot read " + path : path + " is not a regular file";
        return nullptr;
    }
    FileHandle file(_wfopen(wide.c_str(), L"rb"));
    if (!file)
        error = "cannot read " + path;
    return file;
#else
    // O_NOCTTY keeps a terminal given as the path from becoming the controlling one, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        error = "cannot read " + path;
        return nullptr;
    }
    struct stat status{};
    // Asks about the open descriptor, not the path, so the file checked is the one that is read
    // even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        error = path + " is not a regular file";
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // and must be closed by hand.
    FileHandle file(::fdopen(descriptor, "rb"));
    if (!file) {
        ::close(descriptor);
        error = "cannot read " + path;
    }
    return file;
#endif
}

} // namespace

std::optional<IpNetwork> IpNetwork::parse(std::string_view text)
{
    const size_t slash = text.find('/');
    std::error_code error;
    const auto address = asio::ip::make_address(std::string(text.substr(0, slash)), error);
    if (error)
        return std::nullopt;
    IpNetwork network;
    network.v6 = address.is_v6();
    const int maximum = network.v6 ? 128 : 32;
    network.prefix = maximum;
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        const auto [end, parseError] = std::from_chars(bits.data(), bits.data() + bits.size(), network.prefix);
        // The prefix is a signed int and from_chars accepts a minus sign, hence the test below 0.
        // An empty text after the slash is a parse error.
        if (parseError != std::errc() || end != bits.data() + bits.size() || network.prefix < 0 ||
            network.prefix > maximum)
            return std::nullopt;
    }
    if (network.v6) {
        network.bytes = address.to_v6().to_bytes();
    } else {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), network.bytes.begin());
    }
    return network;
}

bool IpNetwork::contains(std::string_view text) const
{
    std::error_code error;
    auto address = asio::ip::make_address(std::string(text), error);
    if (error)
        return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v6() != v6)
        return false;
    std::array<uint8_t, 16> candidate{};
    if (v6) {
        candidate = address.to_v6().to_bytes();
    } else {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), candidate.begin());
    }
    // Compares byte by byte as far as the prefix reaches. With prefix 20, remaining is 20, 12 and
    // 4, and the masks are 0xff, 0xff and 0xf0. Prefix 0 skips the loop and matches every address
    // of the family; 128 ends after byte 15.
    int remaining = prefix;
    for (size_t i = 0; remaining > 0; ++i, remaining -= 8) {
        const uint8_t mask = remaining >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - remaining));
        if ((candidate[i] & mask) != (bytes[i] & mask))
            return false;
    }
    return true;
}

// The result refers to a string inside this Config or to the static below, so it must not be used
// after the Config is gone. Host names are not resolved: an IP-CIDR rule matches only a host given
// as an address.
const std::string& Config::route(std::string_view host) const
{
    static const std::string socks = "Socks";
    const std::string name = lower(host);
    for (const Rule& rule : rules) {
        switch (rule.type) {
        case Rule::Type::final:
            // Ends the search, so rules written after FINAL have no effect.
            return rule.outbound;
        case Rule::Type::ipCidr:
            if (rule.network.contains(host))
                return rule.outbound;
            break;
        case Rule::Type::domainKeyword:
            if (name.find(rule.keyword) != std::string::npos)
                return rule.outbound;
            break;
        }
    }
    return socks;
}

ParsedConfig parseConfig(std::string_view text)
{
    Config config;
    // Empty until the first header. Lines before it, and those in sections not handled below, are
    // skipped without an error.
    std::string section;
    size_t lineNumber = 0;
    for (const auto rawLine : splitRaw(text, '\n')) {
        ++lineNumber;
        const std::string_view line = trim(rawLine);
        // A comment is known by its first character only; a "#" or ";" further on belongs to the
        // value.
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        std::optional<std::string> error;
        if (section == "Env") {
            if (const auto pair = keyValue(line))
                config.env[std::string(pair->first)] = pair->second;
        } else if (section == "General") {
            parseGeneral(line, config);
        } else if (section == "Proxy") {
            // Credentials keep their blanks: only the line break goes.
            std::string_view written = rawLine;
            if (!written.empty() && written.back() == '\r')
                written.remove_suffix(1);
            error = parseProxy(written, config);
        } else if (section == "Rule") {
            error = parseRule(line, config);
        }
        // The partly filled Config is dropped, so a caller gets either a complete one or an error
        // text.
        if (error)
            return {std::nullopt, "line " + std::to_string(lineNumber) + ": " + *error};
    }

    // Config::upstream uses at("Socks"), which would throw without this entry; "Socks = direct" is
    // refused too.
    const auto socks = config.outbounds.find("Socks");
    if (socks == config.outbounds.end() || socks->second.kind != Outbound::Kind::socks)
        return {std::nullopt, "no \"Socks = socks,...\" line in [Proxy]"};
    // Runs after all lines because the sections may come in any order.
    for (const Rule& rule : config.rules) {
        if (!config.outbounds.count(rule.outbound))
            return {std::nullopt, "a rule names the unknown outbound \"" + rule.outbound + "\""};
    }
    return {std::move(config), {}};
}

ParsedConfig loadConfig(const std::string& path)
{
    if (path.empty())
        return {std::nullopt, "no configuration file given"};
    std::string error;
    const auto file = openConfigFile(path, error);
    if (!file)
        return {std::nullopt, error};
    // One byte past the cap tells a file that is too large, without reading the rest of it.
    std::string text(maximumConfigSize + 1, '\0');
    // fread's arguments are taken while the buffer has its full size; the resize then cuts it to
    // the bytes read. A short count means end of file or an error, which ferror tells apart.
    text.resize(std::fread(text.data(), 1, text.size(), file.get()));
    if (std::ferror(file.get()))
        return {std::nullopt, "cannot read " + path};
    if (text.size() > maximumConfigSize)
        return {std::nullopt, path + " is larger than 1 MiB"};
    return parseConfig(text);
}

} // namespace pxcore
