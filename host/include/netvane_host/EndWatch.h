#pragma once

#include "netvane_host/MethodChannel.h"

#include <memory>
#include <mutex>

namespace netvane::host
{

// A "waitForEnd" call of a plug-in that drives the proxy core: answered true, possibly from the core's
// own thread, as soon as the engine it started ends by itself, and false when the program stops it
// first (or asks again). An end that comes before the question is kept for it.
class EndWatch
{
public:
    void wait(std::unique_ptr<MethodResult> result)
    {
        std::lock_guard hold(lock);
        if (waiting)
            waiting->success(false);
        waiting = std::move(result);
        if (ended)
            answer(true);
    }

    // The engine ended by itself.
    void end()
    {
        std::lock_guard hold(lock);
        ended = true;
        if (waiting)
            answer(true);
    }

    // The program stopped the engine, or starts another: what was waited for will not come.
    void stopped()
    {
        std::lock_guard hold(lock);
        ended = false;
        if (waiting)
            answer(false);
    }

private:
    void answer(bool value)
    {
        waiting->success(value);
        waiting.reset();
        ended = false;
    }

    std::mutex lock;
    std::unique_ptr<MethodResult> waiting;
    bool ended = false;
};

} // namespace netvane::host
