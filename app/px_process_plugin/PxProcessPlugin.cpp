/*
 * Sends proxy requests to a plug-in over a method channel and turns the replies into typed
 * Outcomes. The methods share one route: they pack their arguments into an EncodableMap, invoke()
 * sends it and waits, and typed() unpacks the reply or says why it cannot. setProxyInfo also
 * starts a second, detached call that switches UDP on, and batchStopProxy repeats the stop request
 * name by name. The registrar must be set before an object is constructed, since the constructor
 * builds the channel from it.
 */
#include "PxProcessPlugin.h"

#include "ChannelCall.h"
#include "base/DetachedTask.h"
#include "base/printLine.h"
#include "px_plugin/ProgramChannels.h"

using netvane::host::EncodableMap;
using netvane::host::EncodableValue;
using netvane::host::MethodReply;

namespace
{

// The reply's value as T, or why not.
template <class T, class Wire = T>
Outcome<T> typed(const MethodReply& reply, const char* method)
{
    if (!reply.succeeded())
        return Outcome<T>::failure(QStringLiteral("%1: %2").arg(QLatin1String(method),
                                                                QString::fromStdString(reply.describe())));
    // Wire is the type held in the reply, T the one handed to the caller: text arrives as
    // std::string and leaves as QString, an int32_t leaves as int. By default both are the same.
    const Wire* value = reply.value.getIf<Wire>();
    if (!value)
        return Outcome<T>::failure(QStringLiteral("%1: the reply has another type").arg(QLatin1String(method)));
    // The branch must be chosen at compile time, because a static_cast from std::string to QString
    // would not compile.
    if constexpr (std::is_same_v<Wire, std::string>)
        return Outcome<T>::success(QString::fromStdString(*value));
    else
        return Outcome<T>::success(static_cast<T>(*value));
}

// The method as a plain pointer and the arguments as a named value: g++ 12 mishandles temporaries that
// are built inside a co_await expression.
QCoro::Task<MethodReply> invoke(netvane::host::MethodChannel channel, const char* method, EncodableMap arguments)
{
    const std::string name = method;
    EncodableValue value(std::move(arguments));
    co_return co_await netvane::host::invokeMethod(channel, name, std::move(value));
}

// A free function with its own copy of the channel: it runs detached and so must not depend on the
// object that started it. Its reply is dropped, so a failed switch is not reported from here.
QCoro::Task<> switchUdpOn(netvane::host::MethodChannel channel)
{
    EncodableMap arguments{{"switch", true}};
    co_await invoke(channel, "udpProxyDataSwitch", std::move(arguments));
}

} // namespace

PxProcessPlugin::PxProcessPlugin() : channel(ProgramChannels::registrar(), channelName) {}

QCoro::Task<Outcome<QString>> PxProcessPlugin::loadLibrary()
{
    EncodableMap none;
    const MethodReply reply = co_await invoke(channel, "loadLibrary", std::move(none));
    co_return typed<QString, std::string>(reply, "loadLibrary");
}

QCoro::Task<Outcome<QString>> PxProcessPlugin::checkSocks5(QString host, int port, QString user, QString pwd)
{
    EncodableMap arguments{{"host", host.toStdString()}, {"port", port}, {"user", user.toStdString()},
                           {"pwd", pwd.toStdString()}};
    const MethodReply reply = co_await invoke(channel, "checkSocks5", std::move(arguments));
    co_return typed<QString, std::string>(reply, "checkSocks5");
}

QCoro::Task<Outcome<bool>> PxProcessPlugin::setProxyInfo(QString host, int port, QString user, QString pwd,
                                                          QStringList names)
{
    // The names travel as one string: "a.exe" and "b.exe" are sent as "a.exe,b.exe". An empty list
    // sends an empty string.
    EncodableMap arguments{{"prxMode", 1},
                           {"dnsProxyMode", 0},
                           {"dnsIp", std::string()},
                           {"dnsPort", 0},
                           {"pNames", names.join(QLatin1Char(',')).toStdString()},
                           {"pid", 0},
                           {"host", host.toStdString()},
                           {"port", port},
                           {"user", user.toStdString()},
                           {"pwd", pwd.toStdString()}};
    const MethodReply reply = co_await invoke(channel, "setProxyInfo", std::move(arguments));
    // Sent only after setProxyInfo has been answered, but whatever that answer was, and not waited
    // for. The result below is therefore that of setProxyInfo alone and says nothing about UDP.
    launch(switchUdpOn(channel), QStringLiteral("udpProxyDataSwitch"));
    co_return typed<bool>(reply, "setProxyInfo");
}

QCoro::Task<Outcome<bool>> PxProcessPlugin::stopProxy()
{
    // The same method as in batchStopProxy, which puts a name into "p" where this one sends the
    // fixed text "0".
    EncodableMap arguments{{"mode", 1}, {"p", "0"}};
    const MethodReply reply = co_await invoke(channel, "stopProxy", std::move(arguments));
    co_return typed<bool>(reply, "stopProxy");
}

QCoro::Task<Outcome<bool>> PxProcessPlugin::isRunning()
{
    EncodableMap none;
    const MethodReply reply = co_await invoke(channel, "isRunning", std::move(none));
    co_return typed<bool>(reply, "isRunning");
}

// Completes only when the plug-in replies, so the caller should expect it to stay suspended.
QCoro::Task<Outcome<bool>> PxProcessPlugin::waitForEnd()
{
    EncodableMap none;
    const MethodReply reply = co_await invoke(channel, "waitForEnd", std::move(none));
    co_return typed<bool>(reply, "waitForEnd");
}

QCoro::Task<Outcome<bool>> PxProcessPlugin::batchStopProxy(QStringList names)
{
    // Starts as true, so an empty list succeeds with true and sends nothing.
    bool all = true;
    // One request at a time: the next name is sent after the reply to the one before.
    for (const QString& name : names) {
        EncodableMap arguments{{"mode", 1}, {"p", name.toStdString()}};
        const MethodReply reply = co_await invoke(channel, "stopProxy", std::move(arguments));
        const Outcome<bool> stopped = typed<bool>(reply, "stopProxy");
        // A failed call ends the batch at once, and the names after it get no request. A reply of
        // false does not: with the answers true, false, true all three requests are sent and the
        // result is a success holding false.
        if (!stopped.succeeded())
            co_return stopped;
        printLine(QStringLiteral("pid: %1, taskResult: %2").arg(name, stopped.value() ? "true" : "false"));
        all = all && stopped.value();
    }
    co_return Outcome<bool>::success(all);
}

QCoro::Task<Outcome<QString>> PxProcessPlugin::getRealPath(QString linkFilePath)
{
    EncodableMap arguments{{"linkFilePath", linkFilePath.toStdString()}};
    const MethodReply reply = co_await invoke(channel, "getRealPath", std::move(arguments));
    // The plug-in's text is passed on as it came; this method does not check that it names an
    // existing file.
    co_return typed<QString, std::string>(reply, "getRealPath");
}

QCoro::Task<Outcome<int>> PxProcessPlugin::saveWinIcon(QString iconFilePath, QString imgFilePath)
{
    EncodableMap arguments{{"iconFilePath", iconFilePath.toStdString()}, {"imgFilePath", imgFilePath.toStdString()}};
    const MethodReply reply = co_await invoke(channel, "saveWinIcon", std::move(arguments));
    // The number is handed on unchanged, so success here means only that the call was answered
    // with an integer.
    co_return typed<int, int32_t>(reply, "saveWinIcon");
}
