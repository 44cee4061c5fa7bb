#pragma once

#include <QObject>

// The connection's five states, in the order the state dispatch uses.
namespace ConnectStates
{
Q_NAMESPACE
enum class ConnectState
{
    disconnected,
    connecting,
    connected,
    closing,
    failed,
};
Q_ENUM_NS(ConnectState)
} // namespace ConnectStates

using ConnectStates::ConnectState;
