/*
 * Reads and builds DNS messages as plain bytes, without any state of its own. On the answering
 * side parseQuestion takes the first question out of a message and buildAnswer turns it into a
 * reply. On the asking side buildQuery writes a query and parseAddresses collects the IPv4
 * addresses from its response, given the same id. The readers test each length against the message
 * before they touch the bytes.
 */
#include "Dns.h"

#include <algorithm>

namespace pxcore::dns
{

namespace
{

constexpr size_t headerSize = 12;

// Network order, high byte first: 0x01 0xbb gives 443. It does not check the range, so the caller
// must know that at + 1 lies inside the message.
uint16_t read16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void write16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xff));
}

void write32(std::vector<uint8_t>& out, uint32_t value)
{
    write16(out, static_cast<uint16_t>(value >> 16));
    write16(out, static_cast<uint16_t>(value & 0xffff));
}

// Skips a possibly compressed name; the offset after it, or nothing when it runs off the end.
std::optional<size_t> skipName(std::span<const uint8_t> message, size_t at)
{
    while (at < message.size()) {
        const uint8_t length = message[at];
        // A pointer is two bytes long and ends the name. It is not followed, so pointers that form
        // a loop cannot trap this function.
        if ((length & 0xc0) == 0xc0)
            return at + 2 <= message.size() ? std::optional<size_t>(at + 2) : std::nullopt;
        if (length & 0xc0)
            return std::nullopt;
        if (length == 0)
            return at + 1;
        at += 1 + length;
    }
    return std::nullopt;
}

// Appends the name as length-prefixed labels: "a.b" becomes 1 'a' 1 'b' 0, and an empty name just
// the 0. On false, out may already hold some labels, so the caller must discard it.
bool writeName(std::vector<uint8_t>& out, std::string_view name)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    // 253 characters take 255 bytes when written, with the first length byte and the closing 0.
    if (name.size() > 253)
        return false;
    size_t start = 0;
    // The test is <= so that an empty last label is still seen: "a.." loses one dot, and the
    // second pass then finds length 0 and refuses it.
    while (!name.empty() && start <= name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        const size_t length = dot - start;
        if (length == 0 || length > 63)
            return false;
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return true;
}

} // namespace

std::optional<Question> parseQuestion(std::span<const uint8_t> message)
{
    // Offset 4 holds the number of questions. Only the first one is read, whatever the count.
    if (message.size() < headerSize || read16(message, 4) == 0)
        return std::nullopt;
    Question question;
    question.id = read16(message, 0);
    question.isQuery = (message[2] & 0x80) == 0;
    question.opcode = (message[2] >> 3) & 0x0f;
    question.recursionDesired = (message[2] & 0x01) != 0;
    size_t at = headerSize;
    // Questions carry plain labels; a pointer or a name longer than 255 bytes is malformed.
    size_t total = 0;
    while (true) {
        if (at >= message.size())
            return std::nullopt;
        const uint8_t length = message[at++];
        if (length == 0)
            break;
        // The limit of 63 also refuses compression pointers, whose first byte is at least 0xc0.
        // The total is added up inside the condition, each label with its length byte.
        if (length > 63 || at + length > message.size() || (total += length + 1) > 255)
            return std::nullopt;
        if (!question.name.empty())
            question.name += '.';
        for (size_t i = 0; i < length; ++i) {
            const auto c = static_cast<char>(message[at + i]);
            // A NUL or a dot inside a label would make the name read differently downstream.
            if (c == '\0' || c == '.')
                return std::nullopt;
            // Lower case makes names comparable; the arithmetic does not depend on the locale.
            question.name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        at += length;
    }
    if (at + 4 > message.size())
        return std::nullopt;
    question.type = read16(message, at);
    question.klass = read16(message, at + 2);
    return question;
}

// Gives a reply with one A record, or with none when address is empty. The record is of type A
// whatever the question asked, so the caller should pass an address only for an A question.
std::vector<uint8_t> buildAnswer(const Question& question, uint8_t rcode, std::optional<std::array<uint8_t, 4>> address,
                                 uint32_t ttl)
{
    std::vector<uint8_t> out;
    out.reserve(headerSize + question.name.size() + 2 + 4 + 16);
    write16(out, question.id);
    // The top bit marks a response; opcode and recursion desired are echoed. A plain query with
    // recursion gives 0x81.
    out.push_back(static_cast<uint8_t>(0x80 | (question.opcode << 3) | (question.recursionDesired ? 1 : 0)));
    out.push_back(static_cast<uint8_t>(0x80 | (rcode & 0x0f))); // recursion available
    std::vector<uint8_t> name;
    // The name is written aside first because the counts in the header depend on it. parseQuestion
    // can let through a name of 254 characters, which writeName refuses; the reply is then a bare
    // header with zero counts.
    const bool nameWritten = writeName(name, question.name);
    write16(out, nameWritten ? 1 : 0);
    write16(out, address && nameWritten ? 1 : 0);
    write16(out, 0);
    write16(out, 0);
    if (!nameWritten)
        return out;
    out.insert(out.end(), name.begin(), name.end());
    write16(out, question.type);
    write16(out, question.klass);
    if (address) {
        // A pointer to offset 12, 0xc00c, where the question's name begins right after the header.
        write16(out, 0xc000 | headerSize); // the question's name
        write16(out, typeA);
        write16(out, classIn);
        write32(out, ttl);
        write16(out, 4);
        out.insert(out.end(), address->begin(), address->end());
    }
    return out;
}

std::vector<uint8_t> buildQuery(uint16_t id, std::string_view name, uint16_t type)
{
    std::vector<uint8_t> out;
    write16(out, id);
    out.push_back(0x01); // recursion desired
    out.push_back(0x00);
    write16(out, 1);
    write16(out, 0);
    write16(out, 0);
    write16(out, 0);
    // An empty result means the name cannot be asked for. The empty name, which writeName would
    // accept as the root, is refused here.
    if (name.empty() || !writeName(out, name))
        return {};
    write16(out, type);
    write16(out, classIn);
    return out;
}

// Nothing means a malformed, foreign or failed response; an empty list means a well-formed one
// without an A record.
std::optional<std::vector<std::array<uint8_t, 4>>> parseAddresses(std::span<const uint8_t> response, uint16_t id)
{
    if (response.size() < headerSize || read16(response, 0) != id || (response[2] & 0x80) == 0 ||
        (response[3] & 0x0f) != rcodeNoError)
        return std::nullopt;
    const uint16_t questions = read16(response, 4);
    const uint16_t answers = read16(response, 6);
    size_t at = headerSize;
    for (uint16_t i = 0; i < questions; ++i) {
        const auto next = skipName(response, at);
        if (!next || *next + 4 > response.size())
            return std::nullopt;
        at = *next + 4;
    }
    std::vector<std::array<uint8_t, 4>> addresses;
    for (uint16_t i = 0; i < answers; ++i) {
        const auto next = skipName(response, at);
        // Ten fixed bytes follow the name: type, class, TTL (four bytes) and data length, which is
        // therefore at offset 8.
        if (!next || *next + 10 > response.size())
            return std::nullopt;
        at = *next;
        const uint16_t type = read16(response, at);
        const uint16_t klass = read16(response, at + 2);
        const uint16_t length = read16(response, at + 8);
        at += 10;
        if (at + length > response.size())
            return std::nullopt;
        // Other records, such as a CNAME before the addresses, are stepped over by their length.
        // The record's name is not compared with the question.
        if (type == typeA && klass == classIn && length == 4)
            addresses.push_back({response[at], response[at + 1], response[at + 2], response[at + 3]});
        at += length;
    }
    return addresses;
}

} // namespace pxcore::dns
