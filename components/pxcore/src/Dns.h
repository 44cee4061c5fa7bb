#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pxcore::dns
{

inline constexpr uint16_t typeA = 1;
inline constexpr uint16_t typeAaaa = 28;
inline constexpr uint16_t classIn = 1;
inline constexpr uint8_t rcodeNoError = 0;
inline constexpr uint8_t rcodeFormatError = 1;
inline constexpr uint8_t rcodeServerFailure = 2;
inline constexpr uint8_t rcodeNotImplemented = 4;
inline constexpr size_t maxMessageSize = 512; // what we answer over UDP; our answers always fit

// The first question of a DNS message, with the name in lower case and without the final dot.
struct Question
{
    uint16_t id = 0;
    bool isQuery = true;
    uint8_t opcode = 0;
    bool recursionDesired = false;
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
};

// Reads the header and first question; nothing for a message too short or a malformed name.
std::optional<Question> parseQuestion(std::span<const uint8_t> message);

// An answer to a question: the question echoed, and an A record with the given address when one
// is given (class IN, the given time to live).
std::vector<uint8_t> buildAnswer(const Question& question, uint8_t rcode,
                                 std::optional<std::array<uint8_t, 4>> address = std::nullopt, uint32_t ttl = 1);

// A recursive query for the A records of name; empty when the name cannot be written as labels.
std::vector<uint8_t> buildQuery(uint16_t id, std::string_view name, uint16_t type = typeA);

// The A records of a response to our query id; nothing when it is not such a response or failed.
std::optional<std::vector<std::array<uint8_t, 4>>> parseAddresses(std::span<const uint8_t> response, uint16_t id);

} // namespace pxcore::dns
