/*
 * Routes messages between the program and its plug-ins through one handler table, so a call made
 * through one registrar can reach a handler installed through another. The static functions fill
 * the C function table and find their host through the registrar's host_data, or, for replies,
 * through the reply handle. sendMessage creates that handle and runs the handler at once;
 * sendReply consumes it, then or later, and brings the answer to the host's thread. loadPlugins
 * finds each module's export and passes it to registerPlugin, and shutDown takes everything down
 * in a fixed order.
 */
#include "PluginHost.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <cstdio>
#include <utility>

namespace netvane::host
{

// Owns the handler's user data: destroyed with the handler, exactly once.
struct PluginHost::Handler
{
    Handler(NvMessageHandler handler, void* userData, NvDestroyFn destroyUserData)
        : handler(handler), userData(userData), destroyUserData(destroyUserData)
    {
    }
    // Two copies would each pass the same userData to destroyUserData.
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    NvMessageHandler handler;
    void* userData;
    NvDestroyFn destroyUserData;

    ~Handler()
    {
        if (destroyUserData)
            destroyUserData(userData);
    }
};

} // namespace netvane::host

// A pending call's reply handle: where the reply goes, and on whose thread it must be delivered.
struct NvReply
{
    // Becomes null when the host object is destroyed, which lets sendReply notice that a handle
    // has outlived its host.
    QPointer<QObject> context;
    NvReplyCallback callback;
    void* userData;
};

namespace netvane::host
{

const NvHostApi PluginHost::api = {
    NV_HOST_API_VERSION,
    &PluginHost::setMessageHandler,
    &PluginHost::sendMessage,
    &PluginHost::sendReply,
    &PluginHost::addPlugin,
};

// newRegistrar only stores this, so it can run here although the handler table is not constructed
// yet.
PluginHost::PluginHost() : program(newRegistrar()) {}

PluginHost::~PluginHost()
{
    // Runs in the destructor body, while the members and the QObject still exist for late answers.
    // After an earlier shutDown the tables are already empty, so nothing is destroyed twice.
    shutDown();
}

void PluginHost::shutDown()
{
    // Out of the table first, so that work resumed by an answer below finds no plug-in to call; the
    // handlers' own data goes last, after the objects they point to.
    const auto removed = std::exchange(handlers, {});
    const auto objects = std::exchange(pluginObjects, {});
    // Newest first; their modules stay loaded, so their code is still there.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it)
        it->destroy(it->object);
    // Runs the replies that sendReply queued from other threads; Qt would discard them with the
    // object. Only this object's queued calls are run, not the rest of the event queue.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

std::unique_ptr<NvRegistrar> PluginHost::newRegistrar()
{
    auto registrar = std::make_unique<NvRegistrar>();
    registrar->api = &api;
    registrar->host_data = this;
    return registrar;
}

PluginHost* PluginHost::hostOf(NvRegistrar* registrar)
{
    return static_cast<PluginHost*>(registrar->host_data);
}

// "libmy_net__tool_plugin.so.2" is cut at the first dot, loses "lib" and "_plugin", and leaves
// "my_net__tool"; the empty part is skipped and the prefix becomes "MyNetTool". Letters after the
// first of each word keep their case.
QString PluginHost::registrationSymbol(const QString& fileName)
{
    QString base = QFileInfo(fileName).fileName().section(QLatin1Char('.'), 0, 0);
    if (base.startsWith(QLatin1String("lib")))
        base.remove(0, 3);
    if (base.endsWith(QLatin1String("_plugin")))
        base.chop(7);
    QString symbol;
    for (const QString& word : base.split(QLatin1Char('_'), Qt::SkipEmptyParts))
        symbol += word.left(1).toUpper() + word.mid(1);
    return symbol + QLatin1String("CApiRegisterWithRegistrar");
}

int PluginHost::loadPlugins(const QString& folder)
{
    const QDir dir(folder);
    int registered = 0;
    const auto entries = dir.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!QLibrary::isLibrary(entry.fileName()))
            continue;
        // Destroying a QLibrary does not unload the module, so the code behind its handlers and
        // objects stays mapped after this loop.
        QLibrary library(entry.absoluteFilePath());
        if (!library.load()) {
            std::printf("plug-in %s not loaded: %s\n", qPrintable(entry.fileName()), qPrintable(library.errorString()));
            std::fflush(stdout);
            continue;
        }
        const QString symbol = registrationSymbol(entry.fileName());
        auto registerFn = reinterpret_cast<NvRegisterWithRegistrarFn>(library.resolve(symbol.toLatin1().constData()));
        if (!registerFn) {
            std::printf("plug-in %s not registered: no export %s\n", qPrintable(entry.fileName()), qPrintable(symbol));
            std::fflush(stdout);
            continue;
        }
        registerPlugin(registerFn);
        ++registered;
    }
    return registered;
}

void PluginHost::registerPlugin(NvRegisterWithRegistrarFn registerFn)
{
    // Held by pointer, so the address a plug-in keeps in its channels stays valid when the vector
    // grows.
    registrars.push_back(newRegistrar());
    registerFn(registrars.back().get());
}

void PluginHost::setMessageHandler(NvRegistrar* registrar, const char* channel, NvMessageHandler handler,
                                   void* userData, NvDestroyFn destroyUserData)
{
    auto* host = hostOf(registrar);
    if (!handler) {
        host->handlers.erase(channel);
        // No Handler will own this data, so it is destroyed at once.
        if (destroyUserData)
            destroyUserData(userData);
        return;
    }
    // The channel name is copied into the key. An earlier handler's data is destroyed here, unless
    // a running sendMessage still holds that handler.
    host->handlers[channel] = std::make_shared<Handler>(handler, userData, destroyUserData);
}

int PluginHost::sendMessage(NvRegistrar* registrar, const char* channel, const uint8_t* message, size_t size,
                            NvReplyCallback callback, void* userData)
{
    auto* host = hostOf(registrar);
    const auto found = host->handlers.find(channel);
    // userData stays with the caller in this case; MethodChannel::invokeMethod relies on that to
    // free its callback.
    if (found == host->handlers.end())
        return 0;
    // Held for the call, so a handler that replaces itself is not destroyed under its own feet.
    const std::shared_ptr<Handler> handler = found->second;
    auto* reply = new NvReply{host, callback, userData};
    // The handler may answer before it returns, which frees reply, so the handle must not be
    // touched after this call.
    handler->handler(message, size, reply, handler->userData);
    return 1;
}

void PluginHost::sendReply(NvReply* reply, const uint8_t* data, size_t size)
{
    // Owned from the start, so the handle is freed on every path out.
    std::unique_ptr<NvReply> owned(reply);
    if (!owned->context)
        return;
    if (QThread::currentThread() == owned->context->thread()) {
        owned->callback(data, size, owned->userData);
        return;
    }
    // The sender's buffer need only last for this call (MethodResult::send passes a local vector),
    // so a queued reply needs its own bytes.
    QByteArray copy(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QObject* context = owned->context;
    QMetaObject::invokeMethod(
        context,
        [callback = owned->callback, userData = owned->userData, copy]() {
            callback(reinterpret_cast<const uint8_t*>(copy.constData()), static_cast<size_t>(copy.size()), userData);
        },
        Qt::QueuedConnection);
}

void PluginHost::addPlugin(NvRegistrar* registrar, void* object, NvDestroyFn destroy)
{
    // Appended in the order of the calls; shutDown walks the list backwards.
    hostOf(registrar)->pluginObjects.push_back({object, destroy});
}

} // namespace netvane::host
