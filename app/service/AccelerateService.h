#pragma once

#include <QObject>

// The connection service: the connection state machine and the tunnel it drives.
class AccelerateService : public QObject
{
    Q_OBJECT
};
