// connect_latency RUNS: the connection service against a local sandbox, with the tunnel plug-in and pxcore:
// time from the connect request to `connected`, less the one-second ring animation that connecting waits
// for. Prints "connect_latency <median ms> <min ms> <max ms>".
#include "Recorders.h"
#include "SandboxProgram.h"
#include "TaskWait.h"
#include "binding/ServiceRegistry.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "TestPaths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace
{

// Processes events in slices of about 5 ms until the condition holds or the time runs out. The
// condition is checked once more at the end, so a change made by the last slice still counts as
// success.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return condition();
}

} // namespace

// Signs in to the sandbox once, then times repeated connects, with a disconnect after each. It
// returns 1 when the sandbox does not start, the login fails or a run does not reach the connected
// state.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Ten runs without an argument; text that is not a number, zero or a negative count gives one
    // run.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    testing::SandboxProcess sandbox(testing::sandboxProgram());
    if (!sandbox.start()) {
        std::fprintf(stderr, "connect_latency: the sandbox did not start\n");
        return 1;
    }
    QTemporaryDir folder;
    qputenv("PXCORE_LISTEN", "127.0.0.1:0");
    qputenv("PXCORE_CAPTURE", "off"); // measured on the loopback inbound, outside any network namespace
    testing::setUpProgramAgainst(sandbox, folder.path(), testing::pluginDir());
    ServiceRegistry& registry = ServiceRegistry::instance();
    registry.putInstance<ToastPresenter>(std::make_unique<testing::RecordingToasts>());
    registry.putInstance<DialogPresenter>(std::make_unique<testing::RecordingDialogs>());

    const auto signedIn = testing::waitFor(
        apiClient().post("/web/auth/login", JsonFields{{"username", "13800138000"}, {"password", "netvane123"}}), 20000);
    if (!signedIn || !ExResponse::isOk(*signedIn)) {
        std::fprintf(stderr, "connect_latency: the sandbox refused the demo account\n");
        return 1;
    }
    UserService::to().setToken(signedIn->data->toObject().value("token").toString());
    testing::waitFor(UserService::to().getMyAccount(), 20000);
    AccelerateService& service = AccelerateService::to();
    ConnectProgress& ring = AccelerateService::to().connectProgress();
    // Read from the ring itself, so the subtraction below follows the animation's actual length.
    const int animationMs = ring.progressCtrl().duration();

    std::vector<double> latencies;
    for (int run = 0; run < runs; ++run) {
        // Each run starts from a disconnected service and a resting ring, so nothing left from the
        // run before is timed.
        if (!waitUntil([&] { return service.isDisconnected() && !ring.isAnimating(); }))
            break;
        service.isDynamicLine = true;
        QElapsedTimer clock;
        // Started before the request is made, so the whole of connect() is counted.
        clock.start();
        testing::waitForVoid(service.connect({"127.0.0.1", sandbox.gatewayPort, "customer-demo01", "Demo01pass", {}, {}}, 0));
        if (!waitUntil([&] { return service.isConnected(); })) {
            std::fprintf(stderr, "connect_latency: run %d did not connect\n", run + 1);
            return 1;
        }
        // Nanoseconds become fractional milliseconds: with an animation of 1000 ms, 1250 ms on the
        // clock is recorded as 250.
        latencies.push_back(clock.nsecsElapsed() / 1e6 - animationMs);
        // This wait comes after the sample is stored, so it adds nothing to the figure.
        waitUntil([&] { return !ring.isAnimating(); });
        testing::waitForVoid(service.disconnect());
    }
    // Lets the last disconnect settle before the registry is reset.
    waitUntil([&] { return service.isDisconnected() && !ring.isAnimating(); });
    // Sorting puts the minimum first and the maximum last. The median is the element at size / 2,
    // so for ten samples it is the sixth, not a mean of the middle two.
    std::sort(latencies.begin(), latencies.end());
    std::printf("connect_latency %.1f %.1f %.1f\n", latencies[latencies.size() / 2], latencies.front(), latencies.back());
    registry.reset();
    return 0;
}
