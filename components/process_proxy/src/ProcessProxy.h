#pragma once

#include "netvane_host/EndWatch.h"
#include "netvane_host/MethodChannel.h"

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace px_process
{

// Runs blocking jobs one after another on a thread of its own, in the order they were posted. The
// thread lives as long as this object: pxcore's engine helper ends with the thread that started it.
class SerialWorker
{
public:
    SerialWorker();
    // Finishes the job under way; the ones still waiting are dropped.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> job);
    // Waits for the job under way and drops the rest; nothing runs afterwards.
    void stop();

private:
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};

// The process-proxy component: answers "px_process_plugin". The listed processes go through the
// upstream by pxcore's engine for listed programs (pxcore_start_listed): the calls that change the
// routing run in order on a worker thread, and each answers once the engine has done it.
class ProcessProxy
{
public:
    static constexpr auto channelName = "px_process_plugin";
    static constexpr auto version = "1.0.0";

    static void Register(NvRegistrar* registrar);

    ProcessProxy();
    // Puts the listed processes back: the program ends.
    ~ProcessProxy();
    ProcessProxy(const ProcessProxy&) = delete;
    ProcessProxy& operator=(const ProcessProxy&) = delete;

    void OnMethodCall(const netvane::host::MethodCall& call, std::unique_ptr<netvane::host::MethodResult> result);

    struct Upstream
    {
        std::string host;
        int port = 0;
        std::string user;
        std::string password;

        bool operator==(const Upstream&) const = default;
    };

    const std::set<std::string>& processes() const { return proxied; }
    const Upstream& upstream() const { return current; }
    bool udpSwitch() const { return udp; }

private:
    void checkSocks5(const netvane::host::EncodableMap& arguments, std::unique_ptr<netvane::host::MethodResult> result);
    void setProxyInfo(const netvane::host::EncodableMap& arguments, std::unique_ptr<netvane::host::MethodResult> result);
    void stopProxy(const netvane::host::EncodableMap& arguments, std::unique_ptr<netvane::host::MethodResult> result);
    void listProcesses(std::unique_ptr<netvane::host::MethodResult> result);
    // Runs a routing job on the worker; `answer` gets its outcome on this object's thread.
    template <typename Outcome>
    void inOrder(std::function<Outcome()> job, std::function<void(Outcome)> answer);

    // What the program was last told, on the program's thread.
    std::set<std::string> proxied;
    Upstream current;
    bool udp = false;

    // The worker's own state: what the engine routes, through which upstream.
    std::set<std::string> routedNames;
    std::optional<Upstream> engineUpstream;
    bool engineUdp = false;

    // From pxcore's thread: its engine for listed programs ended by itself.
    static void coreEnded(void* context, int32_t listed);

    netvane::host::EndWatch endWatch;
    QObject answers; // the program's thread; the worker's outcomes are delivered through it
    SerialWorker worker;
};

} // namespace px_process
