// startup_probe RUNS PROGRAM...: starts each program RUNS times on the X display and measures, for each
// start, the time from the process start until its first top-level window is mapped (the X server's
// MapNotify, which Xvfb follows with the expose at once), and the program's resident memory then.
// Prints one line per program: "<name> <median ms> <median RSS KiB>".
//
// Xlib is used directly because the moment wanted is the server's: the program itself is not asked.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

template <class T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_probe RUNS PROGRAM...\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "startup_probe: no X display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);

    // The programs start in turn, run after run, so that a change in the machine's load falls on all alike.
    const int programs = argc - 2;
    std::vector<std::vector<double>> times(programs);
    std::vector<std::vector<long>> memory(programs);
    for (int run = 0; run < runs; ++run) {
        for (int program = 0; program < programs; ++program) {
            const char* path = argv[program + 2];
            XSync(display, True); // drop what earlier runs left
            const auto start = std::chrono::steady_clock::now();
            const pid_t child = fork();
            if (child == 0) {
                const int quiet = open("/dev/null", O_WRONLY);
                dup2(quiet, STDOUT_FILENO);
                dup2(quiet, STDERR_FILENO);
                execl(path, path, static_cast<char*>(nullptr));
                _exit(127);
            }
            bool mapped = false;
            while (!mapped) {
                XEvent event;
                XNextEvent(display, &event);
                mapped = event.type == MapNotify;
            }
            const auto shown = std::chrono::steady_clock::now();
            times[program].push_back(std::chrono::duration<double, std::milli>(shown - start).count());
            memory[program].push_back(residentKiB(child));
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
            // Each start begins on a quiet machine: the X server has let go of the window just ended (a round
            // trip after its connection closed), and the kernel has had a moment to reclaim its memory.
            XSync(display, True);
            usleep(100 * 1000);
        }
    }
    for (int program = 0; program < programs; ++program) {
        const std::string path = argv[program + 2];
        std::printf("%s %.1f %ld\n", path.substr(path.find_last_of('/') + 1).c_str(), median(times[program]),
                    median(memory[program]));
    }
    XCloseDisplay(display);
    return 0;
}
