#pragma once

#include "FakeServer.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "presenter/ToastLoadingUtil.h"

#include <QTemporaryDir>

// What a test of a controller or a card sets up: the program's registry against a FakeServer of its own,
// the store in a fresh folder, toasts recorded. The services go down with it.
namespace testing
{

struct FakeServiceProgram
{
    FakeServer server;
    QTemporaryDir folder;
    RecordingToasts* toasts = nullptr;

    bool setUp(std::unique_ptr<netvane::host::PluginHost> host = nullptr)
    {
        if (server.start() == 0 || !folder.isValid())
            return false;
        setUpProgram(folder.path(), server.origin(), {}, std::move(host));
        auto recorder = std::make_unique<RecordingToasts>();
        toasts = recorder.get();
        ServiceRegistry::instance().putInstance<ToastPresenter>(std::move(recorder));
        return true;
    }

    ~FakeServiceProgram() { tearDownProgram(); }
};

} // namespace testing
