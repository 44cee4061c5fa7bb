#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Plain POSIX sockets for tests that speak a protocol byte by byte (SOCKS5, its UDP header, datagrams).
namespace testing
{

// A socket with a two-second receive limit, closed with the object.
struct Fd
{
    explicit Fd(int type, int family = AF_INET) : fd(socket(family, type, 0))
    {
        const timeval limit{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Fd() { ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

inline sockaddr_in ipv4(const char* address, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

inline sockaddr_in loopback(uint16_t port)
{
    return ipv4("127.0.0.1", port);
}

// The local port a socket is bound to.
inline uint16_t portOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Connects within a time limit: 0, or the errno of the failure. A signal that arrives meanwhile (a child
// process ending) neither fails nor restarts the attempt, as it would a blocking connect.
inline int connectWithin(int fd, const sockaddr* to, socklen_t length, int limitMs)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = ::connect(fd, to, length) == 0 ? 0 : errno;
    if (error == EINPROGRESS || error == EINTR) {
        pollfd writable{fd, POLLOUT, 0};
        int ready = 0;
        do
            ready = poll(&writable, 1, limitMs);
        while (ready < 0 && errno == EINTR);
        socklen_t size = sizeof error;
        if (ready != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = ready == 0 ? ETIMEDOUT : errno;
    }
    fcntl(fd, F_SETFL, flags);
    return error;
}

inline bool readExactly(int fd, void* into, size_t size)
{
    auto* bytes = static_cast<char*>(into);
    for (size_t have = 0; have < size;) {
        const ssize_t got = ::recv(fd, bytes + have, size - have, 0);
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

inline bool sendAll(int fd, const void* bytes, size_t size)
{
    return ::send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

} // namespace testing
