#pragma once

#include "netvane_host/MethodChannel.h"

#include <QCoroTask>

#include <coroutine>
#include <memory>
#include <optional>

namespace netvane::host
{

// Awaits the reply of one method call. A handler that answers at once does not suspend the caller;
// one that answers later resumes it from inside the reply.
class ChannelCallAwaiter
{
public:
    ChannelCallAwaiter(MethodChannel channel, std::string method, EncodableValue arguments)
        : channel(std::move(channel)), method(std::move(method)), arguments(std::move(arguments))
    {
    }

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> caller)
    {
        auto shared = state;
        channel.invokeMethod(method, arguments, [shared](MethodReply reply) {
            shared->reply = std::move(reply);
            if (auto waiting = std::exchange(shared->waiting, {}))
                waiting.resume();
        });
        if (state->reply)
            return false;
        state->waiting = caller;
        return true;
    }

    MethodReply await_resume() { return std::move(*state->reply); }

private:
    struct State
    {
        std::optional<MethodReply> reply;
        std::coroutine_handle<> waiting;
    };

    MethodChannel channel;
    std::string method;
    EncodableValue arguments;
    std::shared_ptr<State> state = std::make_shared<State>();
};

// Calls a method and completes with its reply: a success value, an error reply, not-implemented, or the
// "no-handler" error when nothing answers the channel.
inline QCoro::Task<MethodReply> invokeMethod(MethodChannel channel, std::string method, EncodableValue arguments = {})
{
    co_return co_await ChannelCallAwaiter(std::move(channel), std::move(method), std::move(arguments));
}

} // namespace netvane::host
