#pragma once

#include "px_plugin/PxPlugin.h"
#include "service/ConnectState.h"

#include <QCoroTask>
#include <QObject>

// The connection service: the connection state machine and the tunnel it drives.
class AccelerateService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ConnectState connectState READ connectState NOTIFY connectStateChanged)
    Q_PROPERTY(bool isRiskRegion READ isRiskRegion NOTIFY isRiskRegionChanged)

public:
    static AccelerateService& to();

    // Binds the proxy core through the tunnel channel; nothing waits for it.
    void onInit();

    ConnectState connectState() const { return _connectState; }
    bool isConnected() const { return _connectState == ConnectState::connected; }
    bool isDisconnected() const { return _connectState == ConnectState::disconnected; }

    // Moves `connected` to `closing`; does nothing in any other state.
    QCoro::Task<> disconnect();

    // Region check: true when the answer is anything but `true`; remembered in `isRiskRegion`.
    QCoro::Task<bool> getIsRiskRegion();
    bool isRiskRegion() const { return _isRiskRegion; }

    // The last known answer of the real-name check; a session reset clears it.
    bool certified = false;

signals:
    void connectStateChanged();
    void isRiskRegionChanged();

private:
    QCoro::Task<> _bindLibraries();
    void setConnectState(ConnectState state);
    void setIsRiskRegion(bool value);

    PxPlugin tunnel;
    ConnectState _connectState = ConnectState::disconnected;
    bool _isRiskRegion = false;
};
