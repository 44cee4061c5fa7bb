/*
 * Provides both ends of a relay test. Destination accepts clients on a thread of its own, and
 * socksConnect takes a Socket through a proxy's handshake, after which the same Socket carries the
 * relayed bytes. Both ends can compute pattern(), so the client checks what it received without a
 * second channel. WSAStartup must have succeeded before any of these objects is made.
 */
#pragma once

// Blocking Winsock helpers for the Windows tests: a destination server and a SOCKS5 client, on loopback.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace wintest
{

// The values repeat every 251 bytes, which is not a power of two, so a lost or repeated
// buffer-sized block shows up: byte 4096 is 80, not 0 again.
inline std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket that owns its handle.
class Socket
{
public:
    Socket() : Socket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
    explicit Socket(SOCKET open) : handle(open)
    {
        // Winsock takes this timeout as a DWORD in milliseconds. It limits each single recv, so a
        // slow but steady transfer may last longer in total.
        const DWORD timeoutMs = 5000;
        setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof(timeoutMs));
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    void close()
    {
        if (handle != INVALID_SOCKET)
            closesocket(handle);
        // Clearing the handle makes a second close, such as the destructor's after an explicit
        // one, do nothing.
        handle = INVALID_SOCKET;
    }

    // Listens on 127.0.0.1 with the system's default sharing rules (no SO_REUSEADDR); port 0 picks one.
    bool listenOn(uint16_t port)
    {
        const sockaddr_in address = loopback(port);
        return bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
               listen(handle, SOMAXCONN) == 0;
    }

    bool connectTo(uint16_t port)
    {
        const sockaddr_in address = loopback(port);
        return connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }

    // After listenOn(0) this tells which port the system picked. It is 0 if the query fails, as
    // the address starts zeroed.
    uint16_t localPort() const
    {
        sockaddr_in address{};
        int length = sizeof(address);
        getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    bool sendAll(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take only part of the data, so the loop continues from what was accepted.
            // An empty string succeeds without a send.
            const int now = send(handle, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
            if (now <= 0)
                return false;
            sent += static_cast<size_t>(now);
        }
        return true;
    }

    // Exactly `size` bytes, or what came before the peer closed or five quiet seconds passed.
    std::string receive(size_t size)
    {
        std::string bytes(size, '\0');
        size_t got = 0;
        while (got < size) {
            const int now = recv(handle, bytes.data() + got, static_cast<int>(size - got), 0);
            if (now <= 0)
                break;
            got += static_cast<size_t>(now);
        }
        bytes.resize(got);
        return bytes;
    }

    SOCKET handle;
};

// Answers "GET <n>\n" with n pattern bytes and remembers the address of every peer.
class Destination
{
public:
    Destination()
    {
        listener.listenOn(0);
        port = listener.localPort();
        // The port is already listening, so a client may connect before the thread reaches accept.
        // The thread starts in the body because the mutex and the list it uses are declared after
        // it and must exist first.
        thread = std::thread([this] { serve(); });
    }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    ~Destination()
    {
        // Closing the listener makes the blocked accept fail, which ends the loop; joining first
        // would wait forever.
        listener.close();
        thread.join();
    }

    std::vector<std::string> peers() const
    {
        std::lock_guard lock(mutex);
        return seen;
    }

    uint16_t port = 0;

private:
    void serve()
    {
        while (true) {
            sockaddr_in peer{};
            int length = sizeof(peer);
            const SOCKET accepted = accept(listener.handle, reinterpret_cast<sockaddr*>(&peer), &length);
            if (accepted == INVALID_SOCKET)
                return;
            Socket client(accepted);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
            {
                // The peer is recorded before its request is read, so a client that has received
                // data can rely on finding its address in peers().
                std::lock_guard lock(mutex);
                seen.emplace_back(text);
            }
            std::string line;
            char c = 0;
            // Reading byte by byte stops right at the newline; 32 characters bound a line that
            // never ends. "GET 17\n" leaves "GET 17", and the number starts at index 4.
            while (line.size() < 32 && recv(client.handle, &c, 1, 0) == 1 && c != '\n')
                line += c;
            if (line.rfind("GET ", 0) == 0)
                client.sendAll(pattern(std::stoul(line.substr(4))));
        }
    }

    Socket listener;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> seen;
};

// A SOCKS5 CONNECT (no authentication) to 127.0.0.1:<port> through the proxy at proxyPort: the reply
// code, or -1 when the exchange broke.
inline int socksConnect(Socket& socket, uint16_t proxyPort, uint16_t port)
{
    // The lengths are explicit because the messages contain zero bytes, at which a plain C string
    // would end. The greeting offers one method, no authentication, and the proxy must choose it.
    if (!socket.connectTo(proxyPort) || !socket.sendAll(std::string("\x05\x01\x00", 3)) ||
        socket.receive(2) != std::string("\x05\x00", 2))
        return -1;
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    if (!socket.sendAll(request))
        return -1;
    const std::string reply = socket.receive(10);
    // A reply with an IPv4 address has 10 bytes: 4 of header, 4 of address and 2 of port. The
    // unsigned cast keeps codes above 127 from turning negative and being mixed up with -1.
    return reply.size() == 10 ? static_cast<uint8_t>(reply[1]) : -1;
}

} // namespace wintest
