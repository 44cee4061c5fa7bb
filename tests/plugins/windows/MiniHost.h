/*
 * Keeps channel handlers in a map and hands each message directly to its handler on the calling
 * thread. A plug-in sees only an NvRegistrar, whose host_data leads the static functions of the
 * api table back to the owning MiniHost. A call travels through sendMessage to the handler, which
 * answers with sendReply, and that runs the caller's callback and frees the reply handle. The host
 * owns the plug-in objects and handler data given to it and destroys them at its end.
 */
#pragma once

// The program's side of the plug-in C API without Qt, for the Windows tests: registrars, one
// messenger, and the module loader. Calls are answered synchronously, as every handler here replies
// before it returns.

#include "netvane_host/MethodChannel.h"

// Winsock must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One is allocated for each delivered message and deleted by sendReply, so a handler must answer
// it exactly once.
struct NvReply
{
    NvReplyCallback callback;
    void* userData;
};

namespace wintest
{

class MiniHost
{
public:
    MiniHost()
    {
        program.api = &api;
        program.host_data = this;
    }
    // Registrars hold this object's address in host_data, so a copy would lead back to the wrong
    // host.
    MiniHost(const MiniHost&) = delete;
    MiniHost& operator=(const MiniHost&) = delete;
    ~MiniHost()
    {
        // Objects go in reverse order of registration and before the handlers, so one that removes
        // its own channel while being destroyed still finds the map intact, and the loop below
        // does not meet that entry again.
        for (auto it = objects.rbegin(); it != objects.rend(); ++it)
            it->second(it->first);
        for (auto& [name, handler] : handlers)
            if (handler.destroy)
                handler.destroy(handler.userData);
    }

    NvRegistrar* programRegistrar() { return &program; }

    // Loads a plug-in module and calls its registration export with a registrar of its own, as the
    // program's host does. The module stays loaded.
    bool loadPlugin(const std::filesystem::path& module, const char* registrationExport)
    {
        const HMODULE library = LoadLibraryW(module.c_str());
        if (!library)
            return false;
        auto registerFn = reinterpret_cast<NvRegisterWithRegistrarFn>(
            reinterpret_cast<void*>(GetProcAddress(library, registrationExport)));
        if (!registerFn)
            return false;
        // Each registrar has its own allocation, so its address stays the same when the vector
        // grows and a plug-in may keep the pointer.
        registrars.push_back(std::make_unique<NvRegistrar>(NvRegistrar{&api, this}));
        registerFn(registrars.back().get());
        return true;
    }

    netvane::host::MethodReply
    call(const std::string& channel, const std::string& method, const netvane::host::EncodableValue& arguments = {})
    {
        // The callback writes to this local by reference, which works only because the reply comes
        // before invokeMethod returns.
        std::optional<netvane::host::MethodReply> reply;
        netvane::host::MethodChannel(&program, channel).invokeMethod(method, arguments, [&](auto answer) {
            reply = std::move(answer);
        });
        return reply ? *reply : netvane::host::MethodReply::failure("no-reply", "the call did not complete");
    }

private:
    struct Handler
    {
        NvMessageHandler handler;
        void* userData;
        NvDestroyFn destroy;
    };

    static MiniHost* of(NvRegistrar* registrar) { return static_cast<MiniHost*>(registrar->host_data); }

    // Ownership of userData passes to the host in every case: an old entry is destroyed before the
    // new one is stored, and with a null handler, which removes the channel, the new userData is
    // destroyed at once.
    static void setMessageHandler(
        NvRegistrar* registrar, const char* channel, NvMessageHandler handler, void* userData, NvDestroyFn destroy)
    {
        auto& handlers = of(registrar)->handlers;
        const auto old = handlers.find(channel);
        if (old != handlers.end()) {
            if (old->second.destroy)
                old->second.destroy(old->second.userData);
            handlers.erase(old);
        }
        if (handler)
            handlers[channel] = {handler, userData, destroy};
        else if (destroy)
            destroy(userData);
    }

    static int sendMessage(NvRegistrar* registrar,
                           const char* channel,
                           const uint8_t* message,
                           size_t size,
                           NvReplyCallback callback,
                           void* userData)
    {
        auto& handlers = of(registrar)->handlers;
        const auto found = handlers.find(channel);
        // An unknown channel returns 0 without touching the callback, and no reply handle is
        // created.
        if (found == handlers.end())
            return 0;
        found->second.handler(message, size, new NvReply{callback, userData}, found->second.userData);
        return 1;
    }

    static void sendReply(NvReply* reply, const uint8_t* data, size_t size)
    {
        std::unique_ptr<NvReply> owned(reply);
        owned->callback(data, size, owned->userData);
    }

    static void addPlugin(NvRegistrar* registrar, void* object, NvDestroyFn destroy)
    {
        of(registrar)->objects.emplace_back(object, destroy);
    }

    // One table serves all hosts, since it holds no state and each function finds its host through
    // the registrar.
    static inline const NvHostApi api = {
        NV_HOST_API_VERSION,
        &setMessageHandler,
        &sendMessage,
        &sendReply,
        &addPlugin,
    };

    NvRegistrar program{};
    std::vector<std::unique_ptr<NvRegistrar>> registrars;
    std::map<std::string, Handler> handlers;
    std::vector<std::pair<void*, NvDestroyFn>> objects;
};

} // namespace wintest
