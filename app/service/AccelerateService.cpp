#include "AccelerateService.h"

#include "base/DetachedTask.h"
#include "base/FirstFrame.h"
#include "base/KeyValueStore.h"
#include "base/log.h"
#include "base/printLine.h"
#include "binding/ServiceRegistry.h"
#include "constants/ApiUri.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "i18n/Translations.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/NetworkUtil.h"
#include "service/PEUtil.h"
#include "service/UserService.h"
#include "service/WebPages.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/data_center/DataCenterController.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDateTime>
#include <QHostAddress>
#include <QHostInfo>
#include <QPromise>

#include <exception>

namespace
{

const QStringList dnsServers{QStringLiteral("223.5.5.5"), QStringLiteral("223.6.6.6")};

// The first address of a name look-up in text form; the host as it is when the look-up finds none.
QCoro::Task<QString> firstAddress(QString host)
{
    auto promise = std::make_shared<QPromise<QHostInfo>>();
    QFuture<QHostInfo> future = promise->future();
    promise->start();
    QHostInfo::lookupHost(host, qApp, [promise](const QHostInfo& info) {
        promise->addResult(info);
        promise->finish();
    });
    const QHostInfo info = co_await future;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        co_return host;
    co_return info.addresses().constFirst().toString();
}

// Shows a dialog whose confirm button closes it and then opens a page of the service's web site.
void showDialogOpening(const QString& message, const QString& confirmText, std::optional<QString> cancelText,
                       QString page)
{
    DialogOptions options;
    options.confirmText = confirmText;
    options.cancelText = std::move(cancelText);
    options.onConfirm = [page] {
        DialogUtil::closeDialog();
        launch(launchOfficial(page), QStringLiteral("opening %1").arg(page));
    };
    DialogUtil::showDialog(message, std::move(options));
}

} // namespace

AccelerateService& AccelerateService::to()
{
    return ServiceRegistry::instance().find<AccelerateService>();
}

void AccelerateService::onInit()
{
    QObject::connect(this, &AccelerateService::connectStateChanged, this, &AccelerateService::onStateChanged);
    launch(_bindLibraries(), QStringLiteral("binding the proxy libraries"));
}

QCoro::Task<> AccelerateService::_bindLibraries()
{
    co_await FirstFrame::passed();
    const Outcome<QString> processLoaded = co_await processPlugin.loadLibrary();
    printLine(QStringLiteral("processLoaded: ") +
              (processLoaded.succeeded() ? processLoaded.value() : processLoaded.error()));
    const bool bound = co_await tunnelPlugin.loadLibrary();
    if (bound)
        log().info(QStringLiteral("proxy core bound"));
    else
        log().error(QStringLiteral("proxy core not bound; connecting will fail"));
}

// The state reaction: the new state's handler starts at once and runs on by itself.
void AccelerateService::onStateChanged()
{
    switch (_connectState) {
    case ConnectState::disconnected:
        launch(_onDisconnected(), QStringLiteral("disconnected"));
        break;
    case ConnectState::connecting:
        launch(_onConnecting(), QStringLiteral("connecting"));
        break;
    case ConnectState::connected:
        launch(_onConnected(), QStringLiteral("connected"));
        break;
    case ConnectState::closing:
        launch(_onClosing(), QStringLiteral("closing"));
        break;
    case ConnectState::failed:
        launch(_onFailed(), QStringLiteral("failed"));
        break;
    }
    // A confirmed line switch goes on once the old line is down; queued, so that everyone watching the
    // state sees `disconnected` before `connecting`.
    if (_connectState == ConnectState::disconnected && pendingSwitch) {
        const auto [entity, kind] = *std::exchange(pendingSwitch, std::nullopt);
        QMetaObject::invokeMethod(
            this,
            [this, entity, kind] {
                if (!isDisconnected() || !UserService::to().hasLogin())
                    return;
                setLineType(kind);
                setAccEntity(entity);
                setConnectState(ConnectState::connecting);
            },
            Qt::QueuedConnection);
    }
}

void AccelerateService::setConnectState(ConnectState state)
{
    if (_connectState == state)
        return;
    _connectState = state;
    emit connectStateChanged();
}

void AccelerateService::setLocalIp(const std::optional<QString>& ip)
{
    if (_localIp == ip)
        return;
    _localIp = ip;
    emit localIpChanged();
}

void AccelerateService::setProxyIp(const std::optional<QString>& ip)
{
    if (_proxyIp == ip)
        return;
    _proxyIp = ip;
    emit proxyIpChanged();
}

void AccelerateService::setProxyAddress(const std::optional<QString>& address)
{
    if (_proxyAddress == address)
        return;
    _proxyAddress = address;
    emit proxyAddressChanged();
}

void AccelerateService::setAccEntity(const std::optional<AccEntity>& entity)
{
    // Compared on every field: a new location text or id is a change for the views.
    const bool same = _accEntity.has_value() == entity.has_value() &&
                      (!entity || (*_accEntity == *entity && _accEntity->addressStr == entity->addressStr &&
                                   _accEntity->cbiId == entity->cbiId));
    if (same)
        return;
    _accEntity = entity;
    emit accEntityChanged();
}

void AccelerateService::setLineType(int kind)
{
    if (_lineType == kind)
        return;
    _lineType = kind;
    emit lineTypeChanged();
}

void AccelerateService::setIsRiskRegion(bool value)
{
    if (_isRiskRegion == value)
        return;
    _isRiskRegion = value;
    emit isRiskRegionChanged();
}

void AccelerateService::setConnectedSeconds(int seconds)
{
    if (_connectedSeconds == seconds)
        return;
    _connectedSeconds = seconds;
    emit connectedSecondsChanged();
}

qint64 AccelerateService::connectedTime() const
{
    return ServiceRegistry::instance().find<KeyValueStore>().value(QLatin1String(connectedTimeKey)).toInteger();
}

void AccelerateService::setConnectedTime(qint64 millis)
{
    ServiceRegistry::instance().find<KeyValueStore>().setInt(QLatin1String(connectedTimeKey), millis);
}

QCoro::Task<> AccelerateService::connect(AccEntity entity, int kind)
{
    if (!UserService::to().hasLogin()) {
        co_await gotoLogin();
        co_return;
    }
    if (ProxyListConfigController::to().isAnimating())
        co_return;
    if (_connectState == ConnectState::connected) {
        DialogOptions options;
        options.titleSize = 14;
        options.cancelText = translate("cancel");
        options.cancelKey = "cancel";
        options.onConfirm = [this, entity, kind] {
            DialogUtil::closeDialog();
            // The line may have failed (or ended) while the dialog was open: then there is no line to
            // switch from, and a closing now would run beside that tear-down.
            if (!isConnected())
                return;
            pendingSwitch = std::make_pair(entity, kind);
            setConnectState(ConnectState::closing);
        };
        DialogUtil::showDialog(QStringLiteral("是否断开当前连接，切换到此线路？"), std::move(options));
    } else if (_connectState == ConnectState::disconnected) {
        setLineType(kind);
        setAccEntity(entity);
        setConnectState(ConnectState::connecting);
    }
}

QCoro::Task<> AccelerateService::disconnect()
{
    if (_connectState == ConnectState::connected)
        setConnectState(ConnectState::closing);
    co_return;
}

void AccelerateService::endSession()
{
    certifiedKnown = false;
    pendingSwitch.reset();
    if (_connectState == ConnectState::connecting)
        connectCancelled = true;
    else if (_connectState == ConnectState::connected)
        setConnectState(ConnectState::closing);
}

// A cancelled connecting step goes through `closing`, which tears down whatever it had started.
bool AccelerateService::_stopIfCancelled()
{
    if (!connectCancelled)
        return false;
    connectCancelled = false;
    setConnectState(ConnectState::closing);
    return true;
}

QCoro::Task<> AccelerateService::_onDisconnected()
{
    log().info(QStringLiteral("disconnected"));
    launch(ProxyListConfigController::to().setCircleProgress(0), QStringLiteral("ring to 0"));
    co_return;
}

// Whatever goes wrong while connecting ends in `failed`, never in a `connecting` that stays.
QCoro::Task<> AccelerateService::_onConnecting()
{
    try {
        co_await _checkAndConnect();
    } catch (const std::exception& error) {
        log().error(QStringLiteral("connecting failed: %1").arg(QString::fromUtf8(error.what())));
        setConnectState(ConnectState::failed);
    } catch (...) {
        log().error(QStringLiteral("connecting failed"));
        setConnectState(ConnectState::failed);
    }
}

QCoro::Task<> AccelerateService::_checkAndConnect()
{
    log().info(QStringLiteral("connecting"));
    connectCancelled = false;
    co_await ProxyListConfigController::to().setCircleProgress(0.4);
    if (_stopIfCancelled())
        co_return;
    setConnectedTime(0);

    // A check that got no answer (the HTTP client has said why) fails the attempt without claiming what
    // only the service can say: no certification dialog, no "expired" or "buy".
    const std::optional<bool> realName = co_await _realNameStatus();
    if (_stopIfCancelled())
        co_return;
    if (!realName) {
        setConnectState(ConnectState::failed);
        co_return;
    }
    if (!*realName) {
        showDialogOpening(QStringLiteral("您还未进行实名认证！点击下方按钮前往官网完成认证，即可使用!"),
                          QStringLiteral("实名认证"), std::nullopt, ApiUri::certificate());
        setConnectState(ConnectState::failed);
        co_return;
    }

    const std::optional<bool> usable = co_await _lineStatus();
    if (_stopIfCancelled())
        co_return;
    if (!usable) {
        setConnectState(ConnectState::failed);
        co_return;
    }
    if (!*usable) {
        const QString message = isDynamicLine ? QStringLiteral("当前无可用流量，请先购买套餐")
                                              : QStringLiteral("当前线路已过期，请先购买线路");
        showDialogOpening(message, QStringLiteral("立即购买"), QStringLiteral("取消"),
                          ApiUri::buy() + QStringLiteral("?packageType=") + QString::number(_lineType + 1));
        setConnectState(ConnectState::failed);
        co_return;
    }

    const std::optional<QString> publicIp = co_await NetworkUtil::getPublicIp();
    setLocalIp(publicIp);
    if (_stopIfCancelled())
        co_return;

    if (!_accEntity) {
        setConnectState(ConnectState::failed);
        co_return;
    }
    const bool started = co_await _connectVpn(*_accEntity);
    if (_stopIfCancelled())
        co_return;
    setConnectState(started ? ConnectState::connected : ConnectState::failed);
}

QCoro::Task<bool> AccelerateService::isCertified()
{
    const std::optional<bool> answer = co_await _realNameStatus();
    co_return answer.value_or(certified);
}

QCoro::Task<std::optional<bool>> AccelerateService::_realNameStatus()
{
    const ApiResponse response = co_await apiClient().get(QStringLiteral("/client/customer/realName"));
    if (ExResponse::isOk(response)) {
        certified = *response.data == QJsonValue(true);
        certifiedKnown = true;
    }
    // A failed request keeps the last known answer; with none known, there is no answer.
    if (!certifiedKnown)
        co_return std::nullopt;
    co_return certified;
}

QCoro::Task<bool> AccelerateService::checkCurrentLineStatus()
{
    const std::optional<bool> usable = co_await _lineStatus();
    co_return usable.value_or(false);
}

QCoro::Task<std::optional<bool>> AccelerateService::_lineStatus()
{
    if (isDynamicLine) {
        QueryParams query{{QStringLiteral("mealIpType"), qint64(1)}};
        const ApiResponse response =
            co_await apiClient().get(QStringLiteral("/client/index/available"), std::move(query));
        if (!ExResponse::isOk(response))
            co_return std::nullopt;
        co_return response.data->isString() && response.data->toString() != QLatin1String("0.00");
    }
    if (!_accEntity || !_accEntity->cbiId)
        co_return false;
    QueryParams query{{QStringLiteral("cbiId"), *_accEntity->cbiId}};
    const ApiResponse response =
        co_await apiClient().get(QStringLiteral("/client/purchasedIp/check-status"), std::move(query));
    if (!ExResponse::isOk(response))
        co_return std::nullopt;
    const bool usable = *response.data == QJsonValue(true);
    if (!usable) {
        // The service says the list of this kind is out of date: reload it, without waiting.
        PurchasedIpController* list = nullptr;
        if (_lineType == 1)
            list = &StaticResidentController::to();
        else if (_lineType == 2)
            list = &DataCenterController::to();
        if (list)
            launch(list->reloadViewData(), QStringLiteral("reloading the purchased IPs"));
    }
    co_return usable;
}

QCoro::Task<bool> AccelerateService::getIsRiskRegion()
{
    const ApiResponse response = co_await apiClient().get(QStringLiteral("/client/region/risk"));
    const bool risk = ExResponse::isOk(response) && *response.data != QJsonValue(true);
    setIsRiskRegion(risk);
    co_return risk;
}

QCoro::Task<bool> AccelerateService::getWhiteIp()
{
    const ApiResponse response = co_await apiClient().get(QStringLiteral("/client/region/whiteIp"));
    co_return ExResponse::isOk(response) && *response.data == QJsonValue(true);
}

QCoro::Task<bool> AccelerateService::_connectVpn(AccEntity entity)
{
    log().info(QStringLiteral("connecting the line"));
    const bool risk = co_await getIsRiskRegion();
    if (connectCancelled)
        co_return false;
    if (risk) {
        const bool whitelisted = co_await getWhiteIp();
        if (connectCancelled)
            co_return false;
        if (!whitelisted) {
            DialogUtil::showDialog(QStringLiteral("请在非大陆环境下使用"));
            co_return false;
        }
    }
    if (ProcessProxyController::to().proxyAll()) {
        const bool started = co_await _connectWithpx(std::move(entity));
        co_return started;
    }
    const bool started = co_await _connectWithApplicationModel(std::move(entity));
    co_return started;
}

QCoro::Task<bool> AccelerateService::_connectWithpx(AccEntity entity)
{
    const QString host = co_await firstAddress(entity.host);
    if (connectCancelled)
        co_return false;
    const QStringList bypass = ServiceRegistry::instance().find<DeploymentSettings>().bypassHosts();
    const QStringList noIpRanges;
    const Outcome<std::optional<QString>> reply = co_await tunnelPlugin.startProxy(
        host, entity.port, entity.username, entity.password, dnsServers, noIpRanges, bypass, isDynamicLine);
    if (!reply.succeeded()) {
        log().error(QStringLiteral("starting the tunnel failed: %1").arg(reply.error()));
        tunnelStarted = false;
        co_return false;
    }
    printLine(QStringLiteral("result:") + reply.value().value_or(QStringLiteral("null")));
    tunnelStarted = reply.value() == QStringLiteral("OK");
    co_return tunnelStarted;
}

QCoro::Task<bool> AccelerateService::_connectWithApplicationModel(AccEntity entity)
{
    // Set while the first pass runs, so that a tear-down meanwhile stops the component and ends
    // the pass before it sends anything more.
    appProxyStarted = true;
    const int generation = appGeneration;
    const Outcome<bool> first = co_await _addAppSpeedSocks5(entity);
    // Torn down, or the session ended, meanwhile: no timer; the closing that follows stops the component.
    if (generation != appGeneration || connectCancelled)
        co_return false;
    // An error on the first pass is a failed start, like an answer of false.
    if (!first.succeeded())
        log().error(QStringLiteral("starting per-application proxying failed: %1").arg(first.error()));
    const bool started = first.succeeded() && first.value();
    if (started)
        _createAppTimer(std::move(entity));
    appProxyStarted = started;
    co_return started;
}

void AccelerateService::_createAppTimer(AccEntity entity)
{
    appTimer = std::make_unique<QTimer>();
    appTimer->setInterval(1000);
    QObject::connect(appTimer.get(), &QTimer::timeout, this, [this, entity] {
        // A tick skips while the previous pass still runs, so passes never overlap.
        if (appPassRunning)
            return;
        launch([](AccelerateService* self, AccEntity line) -> QCoro::Task<> {
            const Outcome<bool> pass = co_await self->_addAppSpeedSocks5(std::move(line));
            if (!pass.succeeded())
                log().error(QStringLiteral("per-application pass failed: %1").arg(pass.error()));
        }(this, entity), QStringLiteral("per-application pass"));
    });
    appTimer->start();
}

QCoro::Task<Outcome<bool>> AccelerateService::_addAppSpeedSocks5(AccEntity entity)
{
    appPassRunning = true;
    // A pass still running when the per-application proxying stops must not leave its names behind.
    const int generation = appGeneration;
    const auto done = [this, generation](Outcome<bool> outcome) {
        if (generation == appGeneration)
            appPassRunning = false;
        return outcome;
    };
    const Outcome<std::shared_ptr<AppList>> apps = PEUtil::getAllApplications();
    if (!apps.succeeded())
        co_return done(Outcome<bool>::failure(apps.error()));
    QStringList current;
    for (const ApplicationModel& app : *apps.value())
        current.append(PEUtil::processNameOf(app.realPath));
    if (current == appProcessNames)
        co_return done(Outcome<bool>::success(true));

    const Outcome<QString> check =
        co_await processPlugin.checkSocks5(entity.host, entity.port, entity.username, entity.password);
    // Torn down while the check ran, or the session ended during the first pass: nothing more goes to the
    // component for that line.
    if (generation != appGeneration || connectCancelled)
        co_return done(Outcome<bool>::success(false));
    if (!check.succeeded())
        co_return done(Outcome<bool>::failure(check.error()));
    printLine(QStringLiteral("checkResult: ") + check.value());
    if (check.value() == QLatin1String("check failed"))
        co_return done(Outcome<bool>::success(false));

    QStringList additions;
    QStringList removals;
    if (appProcessNames.isEmpty()) {
        additions = current;
    } else {
        for (const QString& name : current) {
            if (!appProcessNames.contains(name))
                additions.append(name);
        }
        for (const QString& name : std::as_const(appProcessNames)) {
            if (!current.contains(name))
                removals.append(name);
        }
    }
    printLine(QStringLiteral("addProcess:") + additions.join(QLatin1Char(',')));
    if (!additions.isEmpty()) {
        const Outcome<bool> added = co_await processPlugin.setProxyInfo(entity.host, entity.port, entity.username,
                                                                        entity.password, additions);
        if (generation != appGeneration)
            co_return done(Outcome<bool>::success(false));
        if (!added.succeeded())
            co_return done(added);
        printLine(QStringLiteral("proxyResult:") + (added.value() ? QStringLiteral("true") : QStringLiteral("false")));
        if (!added.value())
            co_return done(Outcome<bool>::success(false));
    }
    bool stoppedAll = true;
    if (!removals.isEmpty()) {
        const Outcome<bool> stopped = co_await processPlugin.batchStopProxy(removals);
        if (!stopped.succeeded())
            co_return done(stopped);
        printLine(QStringLiteral("stopResult:") + (stopped.value() ? QStringLiteral("true") : QStringLiteral("false")));
        stoppedAll = stopped.value();
    }
    // With nothing to add or remove (the lists differ only in order or repeats) the names are adopted
    // too, so that the check is not repeated every second.
    if (stoppedAll && generation == appGeneration)
        appProcessNames = current;
    co_return done(Outcome<bool>::success(true));
}

QCoro::Task<> AccelerateService::_onConnected()
{
    log().info(QStringLiteral("connected"));
    launch(ProxyListConfigController::to().setCircleProgress(1), QStringLiteral("ring to full"));
    if (connectedTime() == 0)
        setConnectedTime(QDateTime::currentMSecsSinceEpoch());
    durationTimer = std::make_unique<QTimer>();
    // Never early: the count is rounded down, and a coarse timer may fire up to 50 ms before the second,
    // which would show each second one tick late.
    durationTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(durationTimer.get(), &QTimer::timeout, this, [this] {
        setConnectedSeconds(static_cast<int>((QDateTime::currentMSecsSinceEpoch() - connectedTime()) / 1000));
        if ((tunnelStarted || (appProxyStarted && !appProcessNames.isEmpty())) && !lineCheckRunning)
            launch(_checkLine(), QStringLiteral("line check"));
    });
    durationTimer->start(1000);
    if (tunnelStarted || appProxyStarted)
        launch(_watchLineEnd(), QStringLiteral("line end watch"));
    if (isConnected() && _accEntity) {
        setProxyIp(_accEntity->host);
        setProxyAddress(_accEntity->addressStr);
    }
    co_return;
}

// "Connected" holds only while the line carries traffic: once the core (for the whole machine) or
// the component (for listed programs) says its upstream stopped answering (the capture refuses
// meanwhile), the connection fails as a failed start does. In both modes only a clear "no" counts: a
// check that cannot tell (a failed call) keeps the line, and the next second asks again.
QCoro::Task<> AccelerateService::_checkLine()
{
    lineCheckRunning = true;
    bool running = true;
    if (tunnelStarted) {
        const int generation = tunnelGeneration;
        const Outcome<bool> answer = co_await tunnelPlugin.isRunning();
        running = !answer.succeeded() || answer.value() || generation != tunnelGeneration || !tunnelStarted;
    } else {
        const int generation = appGeneration;
        const Outcome<bool> answer = co_await processPlugin.isRunning();
        running = !answer.succeeded() || answer.value() || generation != appGeneration || !appProxyStarted;
    }
    lineCheckRunning = false;
    if (running || !isConnected())
        co_return;
    log().error(QStringLiteral("the line stopped carrying traffic"));
    setConnectState(ConnectState::failed);
}

// The core also tells at once when its engine ends by itself (its helper was killed, and the machine's
// traffic goes direct): the line fails then, not at the next second's check.
QCoro::Task<> AccelerateService::_watchLineEnd()
{
    const bool wholeMachine = tunnelStarted;
    const int generation = wholeMachine ? tunnelGeneration : appGeneration;
    Outcome<bool> ended = Outcome<bool>::success(false);
    if (wholeMachine)
        ended = co_await tunnelPlugin.waitForEnd();
    else
        ended = co_await processPlugin.waitForEnd();
    const bool sameLine = wholeMachine ? generation == tunnelGeneration && tunnelStarted
                                       : generation == appGeneration && appProxyStarted;
    if (!ended.succeeded() || !ended.value() || !sameLine || !isConnected())
        co_return;
    log().error(QStringLiteral("the line's engine ended by itself"));
    setConnectState(ConnectState::failed);
}

QCoro::Task<> AccelerateService::_onClosing()
{
    log().info(QStringLiteral("closing"));
    co_await ProxyListConfigController::to().setCircleProgress(0.6, true);
    co_await disconnectVpn();
    setConnectState(ConnectState::disconnected);
}

QCoro::Task<> AccelerateService::_onFailed()
{
    log().info(QStringLiteral("failed"));
    ToastLoadingUtil::showWarnToast(QStringLiteral("连接失败"));
    co_await disconnectVpn();
    setConnectState(ConnectState::disconnected);
}

QCoro::Task<> AccelerateService::disconnectVpn()
{
    if (tunnelStarted) {
        tunnelStarted = false;
        ++tunnelGeneration;
        const Outcome<void> stopped = co_await tunnelPlugin.stopProxy();
        if (!stopped.succeeded())
            log().error(QStringLiteral("stopping the tunnel failed: %1").arg(stopped.error()));
    }
    if (appProxyStarted) {
        appProxyStarted = false;
        co_await stopAllAppSpeed();
    }
    setConnectedTime(0);
    durationTimer.reset();
    setConnectedSeconds(0);
    setAccEntity(std::nullopt);
    setProxyIp(std::nullopt);
    setProxyAddress(std::nullopt);
}

QCoro::Task<> AccelerateService::stopAllAppSpeed()
{
    // First, so that a pass waiting on the component sees the stop when it resumes.
    ++appGeneration;
    appTimer.reset();
    const Outcome<bool> stopped = co_await processPlugin.stopProxy();
    printLine(QStringLiteral("stop res : ") +
              (stopped.succeeded() ? (stopped.value() ? QStringLiteral("true") : QStringLiteral("false"))
                                   : stopped.error()));
    appProcessNames.clear();
    appPassRunning = false;
}
