/*
 * Answers the component's method calls and turns those about routing into pxcore calls. Such a
 * call is checked on the program's thread, posted through inOrder to the single worker, and
 * answered back on the program's thread by a queued Qt call. The state is split the same way,
 * without a lock: routedNames, engineUpstream and engineUdp belong to the worker's jobs, while
 * proxied, current and udp belong to the program's thread. A refused change of the routed names
 * leaves both name sets as they were.
 */
#include "ProcessProxy.h"

#include "DesktopEntries.h"
#include "IconWriter.h"
#include "Socks5Check.h"
#include "pxcore.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

namespace px_process
{

using netvane::host::EncodableList;
using netvane::host::EncodableMap;
using netvane::host::EncodableValue;
using netvane::host::MethodCall;
using netvane::host::MethodChannel;
using netvane::host::MethodResult;
using netvane::host::PluginRegistrar;

namespace
{

// Reads typed arguments; the first missing or mistyped one is remembered.
class Arguments
{
public:
    explicit Arguments(const EncodableMap& map) : map(map) {}

    // A missing or mistyped argument gives an empty string and is noted, so a caller can read
    // everything first and ask problem() once before using the values.
    std::string text(const char* key)
    {
        const auto found = map.find(key);
        const auto* value = found == map.end() ? nullptr : found->second.getIf<std::string>();
        if (!value)
            miss(key, "text");
        return value ? *value : std::string();
    }

    int64_t integer(const char* key)
    {
        const auto found = map.find(key);
        if (found != map.end()) {
            // Either integer width is accepted and widened to 64 bits.
            if (const auto* small = found->second.getIf<int32_t>())
                return *small;
            if (const auto* large = found->second.getIf<int64_t>())
                return *large;
        }
        miss(key, "integer");
        return 0;
    }

    bool flag(const char* key)
    {
        const auto found = map.find(key);
        const auto* value = found == map.end() ? nullptr : found->second.getIf<bool>();
        if (!value)
            miss(key, "boolean");
        return value && *value;
    }

    const std::optional<std::string>& problem() const { return fault; }

private:
    void miss(const char* key, const char* type)
    {
        if (!fault)
            fault = std::string("argument \"") + key + "\" must be " + type;
    }

    // A reference, not a copy: the map has to outlive this reader.
    const EncodableMap& map;
    std::optional<std::string> fault;
};

bool validName(const std::string& name)
{
    // The explicit length 5 keeps the NUL in the set of refused characters; without it the string
    // would end before it. The comma is refused because joinNames uses it as separator: "a,b"
    // would reach the engine as two names.
    return !name.empty() && name.size() <= 240 && name.find_first_of(std::string("/\\,\n\0", 5)) == std::string::npos &&
           name != "." && name != "..";
}

// A value the engine's configuration line can carry: one field, one line.
bool fitsConfigLine(const std::string& value)
{
    // A comma in a value would begin another field of the Socks line, and a line break another
    // line of the configuration. The length 4 again takes in the NUL.
    return value.find_first_of(std::string(",\r\n\0", 4)) == std::string::npos;
}

// The set makes the result sorted and free of duplicates: b and a give "a,b". An empty set gives
// an empty string.
std::string joinNames(const std::set<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ",") + name;
    return joined;
}

std::string describe(int32_t code)
{
    switch (code) {
    case PXCORE_ERR_CONFIG:
        return "the engine refused its configuration";
    case PXCORE_ERR_UPSTREAM_UNREACHABLE:
        return "the upstream did not answer";
    case PXCORE_ERR_AUTH_REFUSED:
        return "the upstream refused the credentials";
    case PXCORE_ERR_ALREADY_RUNNING:
        return "the whole-machine line runs";
    case PXCORE_ERR_CAPTURE:
        return "the capture or the moving of processes failed (see pxcore's message)";
    case PXCORE_ERR_NAMES:
        return "a name was refused";
    default:
        return "pxcore answered " + std::to_string(code);
    }
}

// The engine's configuration for listed programs: everything through the upstream, names by fake IP,
// UDP through the TUN device of the "tun" line once switched on.
bool writeConfig(const QString& path, const ProcessProxy::Upstream& upstream)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The access is narrowed to the owner before the text with the password is written.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // The values go in unescaped, so they must have passed fitsConfigLine, as setProxyInfo sees
    // to. Port 1080 on host h gives "Socks = socks,h,1080,username = ...".
    const std::string text = "[General]\nloglevel = error\nalways-fake-ip = *\n"
                             "tun = netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nSocks = socks," +
                             upstream.host + "," + std::to_string(upstream.port) + ",username = " + upstream.user +
                             ",password = " + upstream.password + ",udp-over-tcp = false\n[Rule]\nFINAL, Socks\n";
    return file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

// An empty text gives an empty set, but "a,,b" gives an empty name beside a and b, which validName
// then refuses in setProxyInfo.
std::set<std::string> splitNames(const std::string& joined)
{
    std::set<std::string> names;
    std::stringstream stream(joined);
    std::string name;
    while (std::getline(stream, name, ','))
        names.insert(name);
    return names;
}

// Whether an engine for listed programs runs (one question to it, without its names).
bool engineRuns()
{
    return pxcore_listed(nullptr, 0) >= 0;
}

// What the engine routes now; nothing when no engine for listed programs runs.
std::optional<std::set<std::string>> engineNames()
{
    const int32_t length = pxcore_listed(nullptr, 0);
    if (length < 0)
        return std::nullopt;
    // One byte more than the reported length, for the terminating NUL; after the second call the
    // text is cut at the first NUL, so no padding ends up in the last name.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    pxcore_listed(text.data(), static_cast<int32_t>(text.size()));
    text.resize(std::strlen(text.c_str()));
    return splitNames(text);
}

void say(const std::string& line)
{
    std::printf("px_process: %s\n", line.c_str());
    // Flushed at once, since stdout is usually buffered in blocks when it goes to a file or pipe.
    std::fflush(stdout);
}

// Arguments that are not a map count as an empty one, so a method that needs none still works. The
// empty map is static because a reference to it is returned.
const EncodableMap& mapOf(const EncodableValue& value)
{
    static const EncodableMap empty;
    const auto* map = value.getIf<EncodableMap>();
    return map ? *map : empty;
}

} // namespace

// The thread can start in the initializer list because it is the last member declared: the lock,
// the queue and the flag exist before it runs.
SerialWorker::SerialWorker()
    : thread([this] {
          std::unique_lock guard(lock);
          while (true) {
              // The condition is tested before sleeping and after each wake-up, so a job posted
              // early is not missed and a spurious wake-up does no harm.
              wake.wait(guard, [this] { return stopping || !jobs.empty(); });
              // Tested before the queue is looked at, which is what drops the jobs still waiting.
              if (stopping)
                  return;
              std::function<void()> job = std::move(jobs.front());
              jobs.pop_front();
              // The job runs without the lock, so post() does not block the program's thread while
              // the engine is busy.
              guard.unlock();
              job();
              guard.lock();
          }
      })
{
}

SerialWorker::~SerialWorker()
{
    stop();
}

// May be called twice, as happens when ProcessProxy stops the worker and the worker's own
// destructor follows; joinable() skips the second join. It must not be called from a job, which
// would make the thread join itself.
void SerialWorker::stop()
{
    {
        std::lock_guard guard(lock);
        // Set under the lock, so that it cannot fall between the worker's test of the condition
        // and its sleep, where the notification would be lost.
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
    jobs.clear();
}

// A job posted after stop() stays in the queue and never runs.
void SerialWorker::post(std::function<void()> job)
{
    {
        std::lock_guard guard(lock);
        jobs.push_back(std::move(job));
    }
    wake.notify_all();
}

// Runs job on the worker and hands a copy of its outcome to answer. A job may therefore use the
// worker's state only, and an answer the program's state only.
template <typename Outcome>
void ProcessProxy::inOrder(std::function<Outcome()> job, std::function<void(Outcome)> answer)
{
    worker.post([this, job = std::move(job), answer = std::move(answer)] {
        Outcome outcome = job();
        // With answers as the context object, the call runs in that object's thread and is
        // discarded if the object is destroyed first, so no answer reaches a ProcessProxy that is
        // gone.
        QMetaObject::invokeMethod(&answers, [answer, outcome] { answer(outcome); }, Qt::QueuedConnection);
    });
}

ProcessProxy::ProcessProxy()
{
    pxcore_on_ended(&ProcessProxy::coreEnded, this);
}

// Touches endWatch alone, because it runs on pxcore's thread and the other state has no lock. The
// worker's names stay as they are; the next setProxyInfo finds no engine running and starts one
// for them.
void ProcessProxy::coreEnded(void* context, int32_t listed)
{
    if (listed != 0)
        static_cast<ProcessProxy*>(context)->endWatch.end();
}

ProcessProxy::~ProcessProxy()
{
    // Taken back first, while endWatch still exists for a callback to use.
    pxcore_off_ended(&ProcessProxy::coreEnded, this);
    // The worker first, so that no start it was making outlives this stop.
    worker.stop();
    pxcore_stop_listed();
}

void ProcessProxy::Register(NvRegistrar* registrar)
{
    MethodChannel channel(registrar, channelName);
    auto plugin = std::make_unique<ProcessProxy>();
    // The handler keeps a plain pointer. It stays good when the unique_ptr is moved into the
    // registrar, since the object itself does not move.
    ProcessProxy* handler = plugin.get();
    channel.setMethodCallHandler([handler](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        handler->OnMethodCall(call, std::move(result));
    });
    PluginRegistrar(registrar).addPlugin(std::move(plugin));
}

// Hands each call to its method or answers it in place. Whatever asks the engine goes through the
// worker; getRealPath and saveWinIcon do their file work right here, on the calling thread.
void ProcessProxy::OnMethodCall(const MethodCall& call, std::unique_ptr<MethodResult> result)
{
    const std::string& method = call.method;
    const EncodableMap& arguments = mapOf(call.arguments);
    if (method == "loadLibrary") {
        result->success(std::string("netvane process proxy ") + version);
    } else if (method == "checkSocks5") {
        checkSocks5(arguments, std::move(result));
    } else if (method == "setProxyInfo") {
        setProxyInfo(arguments, std::move(result));
    } else if (method == "stopProxy") {
        stopProxy(arguments, std::move(result));
    } else if (method == "udpProxyDataSwitch") {
        Arguments read(arguments);
        const bool on = read.flag("switch");
        if (read.problem())
            return result->error("bad-arguments", *read.problem());
        udp = on;
        // std::function needs a callable that can be copied, which a captured unique_ptr would
        // prevent; hence the shared pointer here and in the other calls that answer later.
        std::shared_ptr<MethodResult> pending(std::move(result));
        inOrder<int32_t>(
            [this, on] {
                // Kept even when no engine runs: the call then succeeds, and the next engine
                // started by setProxyInfo takes over the switch.
                engineUdp = on;
                return engineRuns() ? pxcore_set_listed_udp(on ? 1 : 0) : PXCORE_OK;
            },
            [pending, on](int32_t code) {
                if (code != PXCORE_OK)
                    say(std::string("cannot switch UDP ") + (on ? "on" : "off") + ": " + describe(code));
                pending->success(code == PXCORE_OK);
            });
    } else if (method == "isRunning") {
        // Not in the program's original contract: lets it notice a line whose upstream went away.
        std::shared_ptr<MethodResult> pending(std::move(result));
        // Waits its turn behind the jobs already posted, so the answer reflects every routing call
        // made before it.
        inOrder<bool>([] { return engineRuns(); }, [pending](bool running) { pending->success(running); });
    } else if (method == "waitForEnd") {
        // Not in the program's original contract either: answers true once the engine ends by itself
        // (its helper was killed), so that the program need not wait for its next isRunning; false after
        // a stop of every process.
        endWatch.wait(std::move(result));
    } else if (method == "listProcesses") {
        // Not one of the program's calls: lets tests and diagnostics read what the engine routes.
        listProcesses(std::move(result));
    } else if (method == "getRealPath") {
        Arguments read(arguments);
        const std::string path = read.text("linkFilePath");
        if (read.problem())
            return result->error("bad-arguments", *read.problem());
        // An empty text tells the caller that the file is no shortcut or leads nowhere.
        result->success(realPath(QString::fromStdString(path)).toStdString());
    } else if (method == "saveWinIcon") {
        Arguments read(arguments);
        const std::string source = read.text("iconFilePath");
        const std::string target = read.text("imgFilePath");
        if (read.problem())
            return result->error("bad-arguments", *read.problem());
        result->success(static_cast<int32_t>(saveIcon(QString::fromStdString(source), QString::fromStdString(target))));
    } else {
        result->notImplemented();
    }
}

void ProcessProxy::checkSocks5(const EncodableMap& arguments, std::unique_ptr<MethodResult> result)
{
    Arguments read(arguments);
    const std::string host = read.text("host");
    const int64_t port = read.integer("port");
    const std::string user = read.text("user");
    const std::string password = read.text("pwd");
    if (read.problem())
        return result->error("bad-arguments", *read.problem());
    // A bad port or an empty host is an ordinary failed check, not an argument error. The range
    // has to be tested before the cast to 16 bits below, which would turn 65537 into 1.
    if (port < 1 || port > 65535 || host.empty())
        return result->success(std::string("check failed"));
    // The reply waits for the check; the channel's caller awaits it without blocking anyone.
    std::shared_ptr<MethodResult> pending(std::move(result));
    Socks5Check::start(QString::fromStdString(host), static_cast<quint16>(port), QString::fromStdString(user),
                       QString::fromStdString(password), [pending](bool usable) {
                           pending->success(std::string(usable ? "check success" : "check failed"));
                       });
}

// Adds names to the routed ones and sets the upstream for all of them. Names routed earlier stay
// until stopProxy removes them.
void ProcessProxy::setProxyInfo(const EncodableMap& arguments, std::unique_ptr<MethodResult> result)
{
    Arguments read(arguments);
    const int64_t mode = read.integer("prxMode");
    // The values read without being kept are still required: leaving one out gives the
    // bad-arguments error.
    read.integer("dnsProxyMode");
    read.text("dnsIp");
    read.integer("dnsPort");
    const std::string names = read.text("pNames");
    read.integer("pid");
    Upstream upstream{read.text("host"), static_cast<int>(read.integer("port")), read.text("user"), read.text("pwd")};
    if (read.problem())
        return result->error("bad-arguments", *read.problem());
    const std::set<std::string> added = splitNames(names);
    // Everything is checked before a job is posted, so a refused call leaves the running engine
    // alone.
    const bool valid = mode == 1 && !upstream.host.empty() && upstream.port >= 1 && upstream.port <= 65535 &&
                       fitsConfigLine(upstream.host) && fitsConfigLine(upstream.user) &&
                       fitsConfigLine(upstream.password) && !added.empty() &&
                       std::all_of(added.begin(), added.end(), [](const std::string& name) { return validName(name); });
    if (!valid) {
        say("setProxyInfo refused: mode 1, a host, a port from 1 to 65535 and process names without separators are needed");
        return result->success(false);
    }
    std::shared_ptr<MethodResult> pending(std::move(result));
    inOrder<int32_t>(
        [this, upstream, added] {
            // Works on a copy, so that routedNames changes only on success. With a routed, a call
            // for "b,a" wants a and b.
            std::set<std::string> wanted = routedNames;
            wanted.insert(added.begin(), added.end());
            // This value stands if the temporary folder or the configuration cannot be made and
            // the engine is never asked.
            int32_t code = PXCORE_ERR_CONFIG;
            // With the same upstream the running engine just takes the longer list. A difference
            // in any field, even the password alone, needs a new engine.
            if (engineUpstream == upstream && engineRuns()) {
                code = pxcore_set_listed(joinNames(wanted).c_str());
            } else {
                // A new line, or an engine that ended: a fresh engine for every name still wanted.
                pxcore_stop_listed();
                // Forgotten before the start, so that after a failure no upstream is on record and
                // the next call starts afresh.
                engineUpstream.reset();
                // Removed with its contents at the end of this block, so the file with the
                // password lasts little longer than the start itself.
                QTemporaryDir folder;
                const QString config = folder.filePath("listed.conf");
                if (folder.isValid() && writeConfig(config, upstream))
                    code = pxcore_start_listed(config.toLocal8Bit().constData(), joinNames(wanted).c_str());
                if (code == PXCORE_OK)
                    engineUpstream = upstream;
                // A new engine starts with UDP refused: it takes the switch as the program last set it.
                if (code == PXCORE_OK && engineUdp && pxcore_set_listed_udp(1) != PXCORE_OK)
                    say("the listed programs' UDP cannot be carried and is refused (see pxcore's message)");
            }
            // On failure the earlier names are kept here, so the next engine that starts routes
            // them again.
            if (code == PXCORE_OK)
                routedNames = wanted;
            return code;
        },
        [this, pending, upstream, added, names](int32_t code) {
            if (code != PXCORE_OK) {
                say("cannot route " + names + ": " + describe(code));
                return pending->success(false);
            }
            // Only now, back on the program's thread, does what processes() and upstream() report
            // follow the engine.
            current = upstream;
            proxied.insert(added.begin(), added.end());
            say("routing " + names + " through " + upstream.host + ":" + std::to_string(upstream.port));
            pending->success(true);
        });
}

// Takes one name off the list, or ends the engine when the name is "0". A name that was not routed
// is no error, because erasing it changes nothing.
void ProcessProxy::stopProxy(const EncodableMap& arguments, std::unique_ptr<MethodResult> result)
{
    Arguments read(arguments);
    const int64_t mode = read.integer("mode");
    const std::string name = read.text("p");
    if (read.problem())
        return result->error("bad-arguments", *read.problem());
    if (mode != 1 || (name != "0" && !validName(name)))
        return result->success(false);
    std::shared_ptr<MethodResult> pending(std::move(result));
    inOrder<int32_t>(
        [this, name] {
            if (name == "0") {
                pxcore_stop_listed();
                // Settles the waitForEnd calls still open, which a deliberate stop would otherwise
                // leave waiting.
                endWatch.stopped();
                engineUpstream.reset();
                routedNames.clear();
                return PXCORE_OK;
            }
            std::set<std::string> wanted = routedNames;
            // Removing the last name leaves the engine running with an empty list; only "0" stops
            // it.
            wanted.erase(name);
            // Without an engine nothing is routed, that name included.
            const int32_t code = engineRuns() ? pxcore_set_listed(joinNames(wanted).c_str()) : PXCORE_OK;
            if (code == PXCORE_OK)
                routedNames = wanted;
            return code;
        },
        [this, pending, name](int32_t code) {
            if (code == PXCORE_OK && name == "0")
                proxied.clear();
            else if (code == PXCORE_OK)
                proxied.erase(name);
            else
                say("cannot stop routing " + name + ": " + describe(code));
            pending->success(code == PXCORE_OK);
        });
}

// Asks the engine itself and not routedNames, so the answer shows an engine that ended by itself:
// the list is then empty. Otherwise the names come sorted, as the set holds them.
void ProcessProxy::listProcesses(std::unique_ptr<MethodResult> result)
{
    std::shared_ptr<MethodResult> pending(std::move(result));
    inOrder<std::set<std::string>>([] { return engineNames().value_or(std::set<std::string>{}); },
                                   [pending](std::set<std::string> names) {
                                       EncodableList list;
                                       for (const std::string& name : names)
                                           list.emplace_back(name);
                                       pending->success(EncodableValue(std::move(list)));
                                   });
}

} // namespace px_process
