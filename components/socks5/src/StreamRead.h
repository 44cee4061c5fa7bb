#pragma once

#include "Socks5Codec.h"

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <span>
#include <tuple>
#include <vector>

namespace socks5codec
{

// Reads from `stream` into `buffer`, which may hold bytes already, until `parse` (one of the
// parsers) finds a whole message or a fault. Exact: never reads past the message, as SOCKS5 needs
// (whatever follows belongs to the relay). Otherwise reads what is there: bytes after the message
// stay in `buffer` past the message's `size`.
template <typename Stream, typename Parse>
auto readMessage(Stream& stream, std::vector<uint8_t>& buffer, Parse parse, bool exact = true)
    -> asio::awaitable<decltype(parse(std::span<const uint8_t>{}))>
{
    const auto awaitable = asio::experimental::as_tuple(asio::use_awaitable);
    while (true) {
        auto parsed = parse(std::span<const uint8_t>(buffer));
        if (parsed.status != Status::incomplete)
            co_return parsed;
        const size_t have = buffer.size();
        const size_t want = exact ? parsed.size - have : std::max<size_t>(parsed.size - have, 2048);
        buffer.resize(have + want);
        size_t read = 0;
        std::error_code error;
        if (exact)
            std::tie(error, read) =
                co_await asio::async_read(stream, asio::buffer(buffer.data() + have, want), awaitable);
        else
            std::tie(error, read) =
                co_await stream.async_read_some(asio::buffer(buffer.data() + have, want), awaitable);
        buffer.resize(have + read);
        if (error) {
            parsed.status = Status::closed;
            co_return parsed;
        }
    }
}

} // namespace socks5codec
