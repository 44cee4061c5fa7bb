// pxcore-engine: the engine with its capture, in a process that holds CAP_NET_ADMIN (a file
// capability) so that the program loading pxcore never needs it. It serves only the process that
// started it, over the socket pair on descriptor 3, and only as the user that process runs as.
#include "Config.h"
#include "Engine.h"
#include "Log.h"
#include "Startup.h"
#include "pxcore.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace
{

constexpr int control = 3;

bool servesOwnUser()
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(control, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return peer.uid == getuid();
}

void answer(const std::string& line)
{
    const std::string text = line + "\n";
    send(control, text.data(), text.size(), MSG_NOSIGNAL);
}

} // namespace

int main(int argc, char** argv)
{
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2 || argv[1][0] != '/' || !servesOwnUser()) {
        pxcore::logLine(pxcore::LogLevel::error, "pxcore-engine is started by pxcore only");
        return 2;
    }
    // The program may end without a word: its end closes the socket pair, and this follows.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);

    std::unique_ptr<pxcore::Engine> engine;
    const int32_t code = pxcore::startEngine(argv[1], true, engine);
    answer(std::to_string(code));
    if (code != PXCORE_OK)
        return 1;
    char request = 0;
    while (read(control, &request, 1) == 1) {
        if (request == '?')
            answer(engine->running() ? "1" : "0");
    }
    engine->stop();
    return 0;
}
