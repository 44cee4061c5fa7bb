#pragma once

#include "model/AccEntity.h"
#include "px_plugin/PxPlugin.h"
#include "px_process_plugin/PxProcessPlugin.h"
#include "service/ConnectProgress.h"
#include "service/ConnectState.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class ApiClient;
class KeyValueStore;

// The connection service: the one place that connects to and disconnects from an upstream line. Each
// change of `connectState` starts the handler of the new state. It publishes its state, its progress
// (`connectProgress`, which the connect ring paints) and its requests as signals; what it reads from the
// rest of the program (the store, the HTTP client, the session, the pages' proxy mode) the top gives it.
class AccelerateService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ConnectState connectState READ connectState NOTIFY connectStateChanged)
    Q_PROPERTY(std::optional<QString> localIp READ localIp NOTIFY localIpChanged)
    Q_PROPERTY(std::optional<QString> proxyIp READ proxyIp NOTIFY proxyIpChanged)
    Q_PROPERTY(std::optional<QString> proxyAddress READ proxyAddress NOTIFY proxyAddressChanged)
    Q_PROPERTY(int connectedSeconds READ connectedDuration NOTIFY connectedSecondsChanged)
    Q_PROPERTY(int lineType READ lineType NOTIFY lineTypeChanged)
    Q_PROPERTY(bool isRiskRegion READ isRiskRegion NOTIFY isRiskRegionChanged)

public:
    static constexpr auto connectedTimeKey = "connectedTime";

    // What the service reads from the rest of the program, each asked at its use (none is needed to make
    // the service: it starts with the program, before a page or the session exists).
    struct Sources
    {
        std::function<KeyValueStore&()> store;
        std::function<ApiClient&()> api;
        // Whether a session is signed in.
        std::function<bool()> signedIn;
        // The proxy mode at each connect: true for the whole machine, false for the listed applications
        // only. Without one, the whole machine.
        std::function<bool()> proxyAll;
        // The host names of the service that the tunnel sends direct.
        std::function<QStringList()> bypassHosts;
    };

    explicit AccelerateService(Sources sources);

    // The registry's instance (see RegistryLookups.cpp): for the top and tests; lower layers are given it.
    static AccelerateService& to();

    // Installs the state reaction, then binds the process-proxy component and the proxy core, in that
    // order; nothing waits for the binding.
    void onInit();

    ConnectState connectState() const { return _connectState; }
    bool isConnected() const { return _connectState == ConnectState::connected; }
    bool isDisconnected() const { return _connectState == ConnectState::disconnected; }
    const std::optional<QString>& localIp() const { return _localIp; }
    void setLocalIp(const std::optional<QString>& ip);
    const std::optional<QString>& proxyIp() const { return _proxyIp; }
    const std::optional<QString>& proxyAddress() const { return _proxyAddress; }
    const std::optional<AccEntity>& accEntity() const { return _accEntity; }
    int lineType() const { return _lineType; }
    bool isRiskRegion() const { return _isRiskRegion; }
    // Whole seconds since the state last became connected.
    int connectedDuration() const { return _connectedSeconds; }
    // When the state last became connected, in milliseconds since the epoch; 0 for none (kept in the store).
    qint64 connectedTime() const;

    // The connection's progress, which the connecting and closing steps wait on and the connect ring paints.
    ConnectProgress& connectProgress() { return progress; }

    // The only way in: connects `entity` as a line of `kind` (0 dynamic residential, 1 static, 2 data center).
    QCoro::Task<> connect(AccEntity entity, int kind);
    // Moves `connected` to `closing`; does nothing in any other state.
    QCoro::Task<> disconnect();
    // Tears down whatever runs; safe when nothing does.
    QCoro::Task<> disconnectVpn();
    // The session ended: the real-name answer is forgotten, a connected line closes, one still connecting
    // is cancelled (it stops after the step it waits for and tears down what it started), and a line switch
    // waiting to go on is dropped.
    void endSession();

    // The checks before connecting.
    QCoro::Task<bool> getIsRiskRegion();
    QCoro::Task<bool> getWhiteIp();
    QCoro::Task<bool> isCertified();
    QCoro::Task<bool> checkCurrentLineStatus();

    // Ends per-application proxying.
    QCoro::Task<> stopAllAppSpeed();

    // The last known answer of the real-name check; a session reset clears it.
    bool certified = false;
    // Set by the caller just before `connect`: true for a dynamic-residential line.
    bool isDynamicLine = false;

    PxPlugin tunnelPlugin;
    PxProcessPlugin processPlugin;

signals:
    void connectStateChanged();
    void localIpChanged();
    void proxyIpChanged();
    void proxyAddressChanged();
    void accEntityChanged();
    void connectedSecondsChanged();
    void lineTypeChanged();
    void isRiskRegionChanged();
    // The service says the bought line of `kind` (1 static, 2 data center) is no longer usable: that kind's
    // list of bought IPs is out of date.
    void purchasedIpsOutdated(int kind);

private:
    void setConnectState(ConnectState state);
    void setProxyIp(const std::optional<QString>& ip);
    void setProxyAddress(const std::optional<QString>& address);
    void setAccEntity(const std::optional<AccEntity>& entity);
    void setLineType(int kind);
    void setIsRiskRegion(bool value);
    void setConnectedSeconds(int seconds);
    void setConnectedTime(qint64 millis);
    void onStateChanged();
    bool _stopIfCancelled();

    QCoro::Task<> _bindLibraries();
    QCoro::Task<> _onDisconnected();
    QCoro::Task<> _onConnecting();
    QCoro::Task<> _checkAndConnect();
    QCoro::Task<> _onConnected();
    QCoro::Task<> _onClosing();
    QCoro::Task<> _onFailed();
    // The real-name and line checks as the service answered them: none when the request brought no
    // answer (and, for the real-name check, none was known before).
    QCoro::Task<std::optional<bool>> _realNameStatus();
    QCoro::Task<std::optional<bool>> _lineStatus();
    QCoro::Task<bool> _connectVpn(AccEntity entity);
    QCoro::Task<bool> _connectWithpx(AccEntity entity);
    QCoro::Task<bool> _connectWithApplicationModel(AccEntity entity);
    void _createAppTimer(AccEntity entity);
    QCoro::Task<Outcome<bool>> _addAppSpeedSocks5(AccEntity entity);
    QCoro::Task<> _checkLine();
    QCoro::Task<> _watchLineEnd();

    Sources sources;
    ConnectProgress progress;
    ConnectState _connectState = ConnectState::disconnected;
    std::optional<QString> _localIp;
    std::optional<QString> _proxyIp;
    std::optional<QString> _proxyAddress;
    std::optional<AccEntity> _accEntity;
    int _connectedSeconds = 0;
    int _lineType = 0;
    bool _isRiskRegion = false;
    std::unique_ptr<QTimer> durationTimer;
    QStringList appProcessNames;
    std::unique_ptr<QTimer> appTimer;
    bool appPassRunning = false;
    int appGeneration = 0; // counts the stops of per-application proxying
    bool tunnelStarted = false;
    bool lineCheckRunning = false;
    int tunnelGeneration = 0; // counts the tunnel's stops, so a late answer about an old one is dropped
    bool appProxyStarted = false;
    bool certifiedKnown = false; // the service has answered the real-name check in this session
    // Set by endSession while connecting; the connecting step checks it after every wait.
    bool connectCancelled = false;
    // A confirmed line switch waiting for the state to reach `disconnected`.
    std::optional<std::pair<AccEntity, int>> pendingSwitch;
};
