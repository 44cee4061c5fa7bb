#pragma once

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

// SOCKS5 reply codes that the engine sends to its own clients.
inline constexpr uint8_t replySucceeded = 0x00;
inline constexpr uint8_t replyGeneralFailure = 0x01;
inline constexpr uint8_t replyNetworkUnreachable = 0x03;
inline constexpr uint8_t replyHostUnreachable = 0x04;
inline constexpr uint8_t replyConnectionRefused = 0x05;
inline constexpr uint8_t replyTtlExpired = 0x06;
inline constexpr uint8_t replyCommandNotSupported = 0x07;
inline constexpr uint8_t replyAddressNotSupported = 0x08;

} // namespace socks5
} // namespace pxcore
