#pragma once

#include "Socks5Codec.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace pxcore
{

// The client side of SOCKS5 (RFC 1928) with username/password authentication (RFC 1929).
namespace socks5
{

enum class Outcome
{
    ok,
    unreachable,  // no connection, or the peer does not speak SOCKS5
    authRefused,  // the peer refused our credentials or accepts none of our methods
    connectFailed // the peer could not reach the destination (see reply)
};

struct Result
{
    Outcome outcome = Outcome::unreachable;
    uint8_t reply = 0x01; // the peer's REP code when outcome is connectFailed
};

// Greeting and, when a user name is given, authentication on a connected socket.
asio::awaitable<Result> handshake(asio::ip::tcp::socket& socket, const std::string& username,
                                  const std::string& password);

// CONNECT to host:port after a successful handshake; the host goes as an address when it is one.
asio::awaitable<Result> connect(asio::ip::tcp::socket& socket, const std::string& host, uint16_t port);

// Any request after a successful handshake, with the peer's bound address when it succeeded (for
// UDP ASSOCIATE: where the relay takes datagrams).
struct Reply
{
    Result result;
    socks5codec::Address bound;
};
asio::awaitable<Reply> request(asio::ip::tcp::socket& socket, uint8_t command, const std::string& host, uint16_t port);

// SOCKS5 reply codes that the engine sends to its own clients.
using socks5codec::replyAddressNotSupported;
using socks5codec::replyCommandNotSupported;
using socks5codec::replyConnectionRefused;
using socks5codec::replyGeneralFailure;
using socks5codec::replyHostUnreachable;
using socks5codec::replyNetworkUnreachable;
using socks5codec::replySucceeded;
using socks5codec::replyTtlExpired;

} // namespace socks5
} // namespace pxcore
