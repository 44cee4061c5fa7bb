// connect_at_start ADDRESS PORT [DELAY_MS [udp]]: connects to an IPv4 address as the very first thing it does
// (or after the delay): over TCP it asks for "/" over HTTP/1.0, over UDP it sends a datagram (again, up to
// three times, when no answer came in a second); it prints the answer's last line. The listed-capture test
// starts it under a listed name to see whether a program's first connection goes through the line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5)
        return 2;
    if (argc >= 4)
        usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
    const bool udp = argc == 5 && std::string_view(argv[4]) == "udp";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1)
        return 2;
    const int socket = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (socket < 0 || connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return 1;
    std::string answer;
    char chunk[4096];
    if (udp) {
        const timeval second{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
        for (int tries = 0; tries < 3 && answer.empty(); ++tries) {
            if (send(socket, "hi\n", 3, 0) != 3)
                return 1;
            const ssize_t got = recv(socket, chunk, sizeof chunk, 0);
            if (got > 0)
                answer.assign(chunk, static_cast<size_t>(got));
        }
    } else {
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        if (write(socket, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return 1;
        for (ssize_t got; (got = read(socket, chunk, sizeof chunk)) > 0;)
            answer.append(chunk, static_cast<size_t>(got));
    }
    while (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    std::puts(answer.substr(answer.rfind('\n') + 1).c_str());
    return 0;
}
