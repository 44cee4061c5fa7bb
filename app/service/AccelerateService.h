#pragma once

#include "px_plugin/PxPlugin.h"

#include <QCoroTask>
#include <QObject>

// The connection service: the connection state machine and the tunnel it drives.
class AccelerateService : public QObject
{
    Q_OBJECT

public:
    // Binds the proxy core through the tunnel channel; nothing waits for it.
    void onInit();

private:
    QCoro::Task<> _bindLibraries();

    PxPlugin tunnel;
};
