/*
 * Splits the name at each "-" and walks the words once, gathering them into the value of the
 * current key until a word names a key further down the list. Because the search starts behind the
 * current key, the key index only grows and no slot is filled twice. Any failure yields no user at
 * all, not a partly filled one.
 */
#include "GatewayUser.h"

#include <array>
#include <vector>

namespace sandbox
{
namespace
{

constexpr std::array<std::string_view, 7> keys{"customer", "country", "region", "city", "session", "time", "tl"};

std::vector<std::string_view> splitWords(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t start = 0;
    while (true) {
        const size_t dash = text.find('-', start);
        words.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos)
            return words;
        start = dash + 1;
    }
}

// The index of `word` among the keys after position `after`, if it is one.
std::optional<size_t> laterKey(std::string_view word, size_t after)
{
    for (size_t k = after + 1; k < keys.size(); ++k) {
        if (keys[k] == word)
            return k;
    }
    return std::nullopt;
}

} // namespace

std::optional<GatewayUser> parseGatewayUser(std::string_view name)
{
    const std::vector<std::string_view> words = splitWords(name);
    if (words.size() < 2 || words[0] != keys[0])
        return std::nullopt;

    std::array<std::optional<std::string>, keys.size()> values;
    size_t key = 0;
    size_t i = 1;
    // "customer-bob-region-Baden-Wurttemberg-city-Ulm" stores "bob" at key 0, jumps to key 2,
    // joins "Baden" and "Wurttemberg" again with "-", then stops at "city".
    while (true) {
        std::string value;
        for (size_t first = i; i < words.size() && !laterKey(words[i], key); ++i) {
            if (i > first)
                value += '-';
            value += words[i];
        }
        if (value.empty())
            return std::nullopt;
        values[key] = value;
        if (i == words.size())
            break;
        // The dereference holds because the inner loop ends before the last word only when
        // laterKey found a key.
        key = *laterKey(words[i], key);
        ++i;
    }

    GatewayUser user;
    user.customer = *values[0];
    user.country = values[1];
    user.region = values[2];
    user.city = values[3];
    user.session = values[4];
    user.time = values[5];
    user.tl = values[6];
    return user;
}

} // namespace sandbox
