// Throughput of one stream and of 16 parallel streams over loopback:
//   (a) straight to the source, (b) through microsocks alone, (c) through pxcore's inbound and microsocks.
// Prints bytes per second and the ratios c/a and c/b. All figures come from the same run.
#include "pxcore.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using asio::ip::tcp;

namespace
{
constexpr const char* user = "bench";
constexpr const char* password = "bench-pass";
constexpr uint64_t singleBytes = 256ull << 20;
constexpr uint64_t parallelBytes = 32ull << 20;
constexpr int parallelStreams = 16;

// Sends as many bytes as each client asks for (an 8-byte count), then closes.
class Source
{
public:
    Source() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        worker = std::thread([this] { serve(); });
    }

    ~Source()
    {
        // A blocking accept does not notice a close from another thread; one last connection wakes it.
        stopping = true;
        asio::io_context wake;
        tcp::socket knock(wake);
        std::error_code ignored;
        knock.connect(acceptor.local_endpoint(), ignored);
        worker.join();
    }

    uint16_t port() const { return acceptor.local_endpoint().port(); }

private:
    void serve()
    {
        std::vector<std::thread> sessions;
        while (true) {
            std::error_code error;
            tcp::socket socket(io);
            acceptor.accept(socket, error);
            if (error || stopping)
                break;
            sessions.emplace_back([socket = std::move(socket)]() mutable {
                static const std::vector<char> chunk(256 * 1024, 'x');
                uint64_t wanted = 0;
                std::error_code ignored;
                asio::read(socket, asio::buffer(&wanted, sizeof(wanted)), ignored);
                while (wanted > 0 && !ignored) {
                    const size_t now = static_cast<size_t>(std::min<uint64_t>(wanted, chunk.size()));
                    asio::write(socket, asio::buffer(chunk.data(), now), ignored);
                    wanted -= now;
                }
            });
        }
        for (auto& session : sessions)
            session.join();
    }

    asio::io_context io;
    tcp::acceptor acceptor;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

enum class Route
{
    direct,
    microsocks,
    pxcore,
};

// A SOCKS5 CONNECT to 127.0.0.1:port, with credentials when given.
void socksConnect(tcp::socket& socket, uint16_t port, bool withPassword)
{
    const std::vector<uint8_t> greeting{5, 1, static_cast<uint8_t>(withPassword ? 2 : 0)};
    asio::write(socket, asio::buffer(greeting));
    std::array<uint8_t, 10> reply{};
    asio::read(socket, asio::buffer(reply.data(), 2));
    if (withPassword) {
        const std::string name = user;
        const std::string secret = password;
        const std::string auth = std::string(1, '\x01') + static_cast<char>(name.size()) + name +
                                 static_cast<char>(secret.size()) + secret;
        asio::write(socket, asio::buffer(auth));
        asio::read(socket, asio::buffer(reply.data(), 2));
    }
    const std::vector<uint8_t> request{5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                                       static_cast<uint8_t>(port & 0xff)};
    asio::write(socket, asio::buffer(request));
    asio::read(socket, asio::buffer(reply));
    if (reply[1] != 0)
        throw std::runtime_error("SOCKS5 connect refused");
}

void stream(uint16_t connectPort, Route route, uint16_t sourcePort, uint64_t bytes)
{
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), connectPort));
    if (route != Route::direct)
        socksConnect(socket, sourcePort, route == Route::microsocks);
    asio::write(socket, asio::buffer(&bytes, sizeof(bytes)));
    std::vector<char> buffer(256 * 1024);
    uint64_t received = 0;
    std::error_code error;
    while (received < bytes && !error)
        received += socket.read_some(asio::buffer(buffer), error);
    if (received != bytes)
        throw std::runtime_error("stream ended early");
}

double throughput(int streams, uint64_t bytesEach, const std::function<void(uint64_t)>& run)
{
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < streams; ++i)
        workers.emplace_back([&] { run(bytesEach); });
    for (auto& worker : workers)
        worker.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    return static_cast<double>(bytesEach) * streams / took.count();
}

uint16_t freePort()
{
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

pid_t startMicrosocks(uint16_t port)
{
    const pid_t child = fork();
    if (child == 0) {
        // microsocks logs every connection; the figures are what this program prints.
        freopen("/dev/null", "w", stderr);
        freopen("/dev/null", "w", stdout);
        const std::string portText = std::to_string(port);
        execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", portText.c_str(), "-u", user, "-P", password,
               static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        asio::io_context io;
        tcp::socket probe(io);
        std::error_code error;
        probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
        if (!error)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return child;
}

std::string writeConfig(uint16_t upstreamPort)
{
    const std::string path = "/tmp/netvane-bench-" + std::to_string(getpid()) + ".conf";
    std::ofstream(path) << "[General]\nloglevel = error\n[Proxy]\nDirect = direct\nSocks = socks,127.0.0.1,"
                        << upstreamPort << ",username = " << user << ",password = " << password
                        << ",udp-over-tcp = false\n[Rule]\nFINAL, Socks\n";
    return path;
}

std::string rate(double bytesPerSecond)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%8.1f MiB/s", bytesPerSecond / (1024 * 1024));
    return text;
}
} // namespace

int main()
{
    Source source;
    const uint16_t socksPort = freePort();
    const pid_t microsocks = startMicrosocks(socksPort);
    setenv("PXCORE_LISTEN", "127.0.0.1:0", 1);
    setenv("PXCORE_CAPTURE", "off", 1);
    const std::string config = writeConfig(socksPort);
    if (start_proxy(0, config.c_str()) != PXCORE_OK) {
        std::fprintf(stderr, "relay_throughput: pxcore did not start (is microsocks installed?)\n");
        kill(microsocks, SIGTERM);
        return 1;
    }
    const auto corePort = static_cast<uint16_t>(pxcore_listen_port());

    std::printf("relay throughput over loopback (1 stream of %llu MiB; %d streams of %llu MiB)\n",
                static_cast<unsigned long long>(singleBytes >> 20), parallelStreams,
                static_cast<unsigned long long>(parallelBytes >> 20));
    for (const int streams : {1, parallelStreams}) {
        const uint64_t bytes = streams == 1 ? singleBytes : parallelBytes;
        const double a = throughput(streams, bytes, [&](uint64_t n) { stream(source.port(), Route::direct, 0, n); });
        const double b =
            throughput(streams, bytes, [&](uint64_t n) { stream(socksPort, Route::microsocks, source.port(), n); });
        const double c =
            throughput(streams, bytes, [&](uint64_t n) { stream(corePort, Route::pxcore, source.port(), n); });
        std::printf("%2d stream(s): (a) direct %s  (b) microsocks %s  (c) pxcore+microsocks %s  c/a %.2f  c/b %.2f\n",
                    streams, rate(a).c_str(), rate(b).c_str(), rate(c).c_str(), c / a, c / b);
    }

    stop_proxy(0);
    kill(microsocks, SIGTERM);
    waitpid(microsocks, nullptr, 0);
    std::remove(config.c_str());
    return 0;
}
