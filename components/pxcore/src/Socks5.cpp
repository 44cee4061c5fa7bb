#include "Socks5.h"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <vector>

namespace pxcore::socks5
{

namespace
{
constexpr uint8_t version = 0x05;
constexpr uint8_t methodNone = 0x00;
constexpr uint8_t methodPassword = 0x02;
constexpr uint8_t noAcceptableMethod = 0xff;
constexpr uint8_t commandConnect = 0x01;
constexpr uint8_t addressV4 = 0x01;
constexpr uint8_t addressDomain = 0x03;
constexpr uint8_t addressV6 = 0x04;

template <size_t N>
asio::awaitable<bool> readExactly(asio::ip::tcp::socket& socket, std::array<uint8_t, N>& buffer, size_t count)
{
    std::error_code error;
    co_await asio::async_read(socket, asio::buffer(buffer.data(), count),
                              asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

asio::awaitable<bool> writeAll(asio::ip::tcp::socket& socket, const std::vector<uint8_t>& bytes)
{
    std::error_code error;
    co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}
} // namespace

asio::awaitable<Result> handshake(asio::ip::tcp::socket& socket, const std::string& username,
                                  const std::string& password)
{
    const bool withPassword = !username.empty();
    const std::vector<uint8_t> greeting{version, 1, withPassword ? methodPassword : methodNone};
    if (!co_await writeAll(socket, greeting))
        co_return Result{Outcome::unreachable};
    std::array<uint8_t, 2> choice{};
    if (!co_await readExactly(socket, choice, 2) || choice[0] != version)
        co_return Result{Outcome::unreachable};
    if (choice[1] == noAcceptableMethod)
        co_return Result{Outcome::authRefused};
    if (choice[1] == methodNone)
        co_return Result{Outcome::ok};
    if (choice[1] != methodPassword || !withPassword)
        co_return Result{Outcome::unreachable};

    std::vector<uint8_t> request{0x01, static_cast<uint8_t>(username.size())};
    request.insert(request.end(), username.begin(), username.end());
    request.push_back(static_cast<uint8_t>(password.size()));
    request.insert(request.end(), password.begin(), password.end());
    if (!co_await writeAll(socket, request))
        co_return Result{Outcome::unreachable};
    std::array<uint8_t, 2> status{};
    // A server that refuses may close at once instead of answering: that is a refusal too.
    if (!co_await readExactly(socket, status, 2) || status[1] != 0x00)
        co_return Result{Outcome::authRefused};
    co_return Result{Outcome::ok};
}

asio::awaitable<Result> connect(asio::ip::tcp::socket& socket, const std::string& host, uint16_t port)
{
    std::vector<uint8_t> request{version, commandConnect, 0x00};
    std::error_code notAddress;
    const auto address = asio::ip::make_address(host, notAddress);
    if (!notAddress && address.is_v4()) {
        request.push_back(addressV4);
        const auto bytes = address.to_v4().to_bytes();
        request.insert(request.end(), bytes.begin(), bytes.end());
    } else if (!notAddress && address.is_v6()) {
        request.push_back(addressV6);
        const auto bytes = address.to_v6().to_bytes();
        request.insert(request.end(), bytes.begin(), bytes.end());
    } else {
        if (host.empty() || host.size() > 255)
            co_return Result{Outcome::connectFailed, replyAddressNotSupported};
        request.push_back(addressDomain);
        request.push_back(static_cast<uint8_t>(host.size()));
        request.insert(request.end(), host.begin(), host.end());
    }
    request.push_back(static_cast<uint8_t>(port >> 8));
    request.push_back(static_cast<uint8_t>(port & 0xff));
    if (!co_await writeAll(socket, request))
        co_return Result{Outcome::unreachable};

    std::array<uint8_t, 262> reply{};
    if (!co_await readExactly(socket, reply, 4) || reply[0] != version)
        co_return Result{Outcome::unreachable};
    if (reply[1] != replySucceeded)
        co_return Result{Outcome::connectFailed, reply[1]};
    size_t rest = 0;
    switch (reply[3]) {
    case addressV4:
        rest = 4 + 2;
        break;
    case addressV6:
        rest = 16 + 2;
        break;
    case addressDomain: {
        if (!co_await readExactly(socket, reply, 1))
            co_return Result{Outcome::unreachable};
        rest = reply[0] + 2u;
        break;
    }
    default:
        co_return Result{Outcome::unreachable};
    }
    if (!co_await readExactly(socket, reply, rest))
        co_return Result{Outcome::unreachable};
    co_return Result{Outcome::ok};
}

} // namespace pxcore::socks5
