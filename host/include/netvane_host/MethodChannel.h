#pragma once

#include "StandardCodec.h"
#include "plugin_api.h"

#include <functional>
#include <memory>
#include <string>

namespace netvane::host
{

// The one-shot answer to a method call. If the handler drops it unanswered, the caller still gets
// an error ("no-reply") instead of waiting for ever.
class MethodResult
{
public:
    MethodResult(const NvHostApi* api, NvReply* reply) : api(api), reply(reply) {}
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;
    ~MethodResult()
    {
        if (reply)
            send(MethodReply::failure("no-reply", "the handler did not reply"));
    }

    void success(EncodableValue value = {}) { send(MethodReply::success(std::move(value))); }
    void error(std::string code, std::string message = {}, EncodableValue details = {})
    {
        send(MethodReply::failure(std::move(code), std::move(message), std::move(details)));
    }
    void notImplemented() { send(MethodReply::notImplemented()); }

private:
    void send(const MethodReply& answer)
    {
        if (!reply)
            return;
        const auto bytes = StandardCodec::encodeReply(answer);
        NvReply* handle = reply;
        reply = nullptr;
        api->send_reply(handle, bytes.data(), bytes.size());
    }

    const NvHostApi* api;
    NvReply* reply;
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;
using ReplyHandler = std::function<void(MethodReply reply)>;

// A named channel on a registrar's messenger. Plug-ins install handlers on it; the program calls it.
class MethodChannel
{
public:
    MethodChannel(NvRegistrar* registrar, std::string name) : registrar(registrar), channelName(std::move(name)) {}

    const std::string& name() const { return channelName; }

    // Installs the handler for this channel's name; an empty handler removes it. The handler stays
    // installed on the messenger after this channel object is gone.
    void setMethodCallHandler(MethodCallHandler handler) const
    {
        if (!handler) {
            registrar->api->set_message_handler(registrar, channelName.c_str(), nullptr, nullptr, nullptr);
            return;
        }
        auto* owned = new HandlerData{std::move(handler), registrar->api};
        registrar->api->set_message_handler(registrar, channelName.c_str(), &onMessage, owned, &destroyHandler);
    }

    // Calls a method. onReply runs once with the reply; at once with a "no-handler" error when nothing
    // answers this channel.
    void invokeMethod(const std::string& method, const EncodableValue& arguments, ReplyHandler onReply) const
    {
        const auto message = StandardCodec::encodeMethodCall({method, arguments});
        auto* pending = new ReplyHandler(std::move(onReply));
        const int delivered = registrar->api->send_message(registrar, channelName.c_str(), message.data(),
                                                           message.size(), &onReplyBytes, pending);
        if (!delivered) {
            std::unique_ptr<ReplyHandler> owned(pending);
            (*owned)(MethodReply::failure("no-handler", "no handler for channel " + channelName));
        }
    }

private:
    struct HandlerData
    {
        MethodCallHandler handler;
        const NvHostApi* api;
    };

    static void onMessage(const uint8_t* message, size_t size, NvReply* reply, void* userData)
    {
        auto* data = static_cast<HandlerData*>(userData);
        auto result = std::make_unique<MethodResult>(data->api, reply);
        auto call = StandardCodec::decodeMethodCall(message, size);
        if (!call.ok()) {
            result->error("malformed-call", call.error);
            return;
        }
        // Nothing may unwind into the host's C frames; an escaped exception becomes an error reply
        // through the result's destructor.
        try {
            data->handler(*call.value, std::move(result));
        } catch (...) {
        }
    }

    static void destroyHandler(void* userData) { delete static_cast<HandlerData*>(userData); }

    static void onReplyBytes(const uint8_t* reply, size_t size, void* userData)
    {
        std::unique_ptr<ReplyHandler> handler(static_cast<ReplyHandler*>(userData));
        try {
            (*handler)(StandardCodec::decodeReply(reply, size));
        } catch (...) {
        }
    }

    NvRegistrar* registrar;
    std::string channelName;
};

// The plug-in's view of its registrar: the messenger's channels and ownership of the plug-in object.
class PluginRegistrar
{
public:
    explicit PluginRegistrar(NvRegistrar* handle) : raw(handle) {}

    NvRegistrar* handle() const { return raw; }

    template <class T>
    void addPlugin(std::unique_ptr<T> plugin) const
    {
        raw->api->add_plugin(raw, plugin.release(), [](void* object) { delete static_cast<T*>(object); });
    }

private:
    NvRegistrar* raw;
};

} // namespace netvane::host
