#pragma once

#include "netvane_host/plugin_api.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace netvane::host
{

// The program's side of the plug-in interface: one messenger shared by every registrar, the
// registrars themselves (one per plug-in, one for the program), and the loader of the plug-in folder.
// Everything runs on the thread that owns this object; a reply sent from another thread is carried
// over to it.
class PluginHost : public QObject
{
    Q_OBJECT

public:
    PluginHost();
    ~PluginHost() override;

    // The registrar through which the program itself calls channels.
    NvRegistrar* programRegistrar() { return program.get(); }

    // Loads every module in the folder (in name order) and calls its registration export. A module that
    // fails prints one line to standard output and the rest go on. Returns the number registered.
    int loadPlugins(const QString& folder);

    // Gives a plug-in its registrar and calls its registration function.
    void registerPlugin(NvRegisterWithRegistrarFn registerFn);

    // Ends the plug-ins while those who call them still exist (the program does so before its services
    // go): no channel answers any more (a call gets "no-handler" at once), the plug-in objects are
    // destroyed, newest first, answering the calls they still owe, and replies that other threads sent
    // to this one are delivered. The destructor does the same when this was not called.
    void shutDown();

    // The export that a module file must provide: "libpx_plugin_plugin.so" -> "PxPluginCApiRegisterWithRegistrar"
    // (prefix "lib" and suffix "_plugin" dropped, the rest in upper camel case).
    static QString registrationSymbol(const QString& fileName);

    bool hasHandler(const std::string& channel) const { return handlers.count(channel) != 0; }

private:
    struct Handler;
    struct PluginObject
    {
        void* object;
        NvDestroyFn destroy;
    };

    static const NvHostApi api;
    static PluginHost* hostOf(NvRegistrar* registrar);
    static void setMessageHandler(NvRegistrar* registrar, const char* channel, NvMessageHandler handler,
                                  void* userData, NvDestroyFn destroyUserData);
    static int sendMessage(NvRegistrar* registrar, const char* channel, const uint8_t* message, size_t size,
                           NvReplyCallback callback, void* userData);
    static void sendReply(NvReply* reply, const uint8_t* data, size_t size);
    static void addPlugin(NvRegistrar* registrar, void* object, NvDestroyFn destroy);

    std::unique_ptr<NvRegistrar> newRegistrar();

    std::unique_ptr<NvRegistrar> program;
    std::vector<std::unique_ptr<NvRegistrar>> registrars;
    std::map<std::string, std::shared_ptr<Handler>> handlers;
    std::vector<PluginObject> pluginObjects;
};

} // namespace netvane::host
