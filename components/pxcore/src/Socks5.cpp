/*
 * Drives the client's side of a SOCKS5 conversation on a socket that is already connected. The
 * handshake must succeed before a request is sent, and the two run one after the other on the same
 * stream, each step a full write followed by one parsed reply. Transport errors and malformed
 * replies become outcome values instead of exceptions from the socket calls, and the socket is
 * left open for the caller to close or reuse.
 */
#include "Socks5.h"

#include "Socks5Codec.h"
#include "StreamRead.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <vector>

namespace pxcore::socks5
{

namespace codec = socks5codec;

namespace
{
// Holds bytes by reference across the suspension, so the caller must keep them alive until the
// co_await ends; a temporary in the same expression does.
asio::awaitable<bool> writeAll(asio::ip::tcp::socket& socket, const std::vector<uint8_t>& bytes)
{
    const auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
    co_return !error;
}
} // namespace

asio::awaitable<Result> handshake(asio::ip::tcp::socket& socket, const std::string& username,
                                  const std::string& password)
{
    const bool withPassword = !username.empty();
    // A single method is offered: password when there is a user name, otherwise none. A password
    // without a user name is therefore not used.
    const std::vector<uint8_t> methods{withPassword ? codec::methodPassword : codec::methodNone};
    if (!co_await writeAll(socket, codec::encodeGreeting(methods)))
        co_return Result{Outcome::unreachable};
    std::vector<uint8_t> buffer;
    const auto choice = co_await codec::readMessage(socket, buffer, codec::parseMethodChoice);
    if (choice.status != codec::Status::complete)
        co_return Result{Outcome::unreachable};
    if (choice.value == codec::methodNoneAcceptable)
        co_return Result{Outcome::authRefused};
    // Accepted even when password was offered: the server asks for no credentials, so none are
    // sent.
    if (choice.value == codec::methodNone)
        co_return Result{Outcome::ok};
    if (choice.value != codec::methodPassword || !withPassword)
        co_return Result{Outcome::unreachable};

    // Credentials that cannot be encoded are reported as refused without sending anything.
    const auto credentials = codec::encodeCredentials(username, password);
    if (!credentials)
        co_return Result{Outcome::authRefused};
    if (!co_await writeAll(socket, *credentials))
        co_return Result{Outcome::unreachable};
    // The authentication answer is a separate message, so it starts from an empty buffer.
    buffer.clear();
    // A server that refuses may close at once instead of answering: that is a refusal too.
    const auto status = co_await codec::readMessage(socket, buffer, codec::parseAuthStatus);
    if (status.status != codec::Status::complete || status.value != 0x00)
        co_return Result{Outcome::authRefused};
    co_return Result{Outcome::ok};
}

asio::awaitable<Reply> request(asio::ip::tcp::socket& socket, uint8_t command, const std::string& host, uint16_t port)
{
    // A destination that cannot be encoded gets its reply code locally, and nothing reaches the
    // peer.
    const auto bytes = codec::encodeRequest(command, codec::Address::of(host, port));
    if (!bytes)
        co_return Reply{Result{Outcome::connectFailed, replyAddressNotSupported}, {}};
    if (!co_await writeAll(socket, *bytes))
        co_return Reply{Result{Outcome::unreachable}, {}};
    std::vector<uint8_t> buffer;
    const auto reply = co_await codec::readMessage(socket, buffer, codec::parseReply);
    if (reply.status != codec::Status::complete)
        co_return Reply{Result{Outcome::unreachable}, {}};
    // The peer's own code is passed on, so the caller can tell, for instance, a refused connection
    // from an unreachable host.
    if (reply.value.code != replySucceeded)
        co_return Reply{Result{Outcome::connectFailed, reply.value.code}, {}};
    co_return Reply{Result{Outcome::ok}, reply.value.bound};
}

asio::awaitable<Result> connect(asio::ip::tcp::socket& socket, const std::string& host, uint16_t port)
{
    const Reply reply = co_await request(socket, codec::commandConnect, host, port);
    co_return reply.result;
}

} // namespace pxcore::socks5
