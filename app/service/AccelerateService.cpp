/*
 * Drives the connection as a state machine: setConnectState signals a change, onStateChanged
 * launches the coroutine for the new state, and that coroutine sets the next state when its work
 * is done. An attempt passes the certification, line and region checks in _checkAndConnect before
 * a tunnel or per-application proxying is started, then ends in connected or failed. Both closing
 * and failed run disconnectVpn and come back to disconnected, from where a new attempt can start.
 * Since the coroutines suspend between steps, flags such as connectCancelled and pendingSwitch
 * carry requests made meanwhile. onInit has to run before the first connect, or no handler reacts
 * to the state.
 */
#include "AccelerateService.h"

#include "base/DetachedTask.h"
#include "base/FirstFrame.h"
#include "base/KeyValueStore.h"
#include "base/log.h"
#include "base/printLine.h"
#include "constants/ApiUri.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"
#include "i18n/Translations.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/NetworkUtil.h"
#include "service/WebPages.h"

#include <QDateTime>

#include <exception>

namespace
{

// Shows a dialog whose confirm button closes it and then opens a page of the service's web site.
void showDialogOpening(const QString& message, const QString& confirmText, std::optional<QString> cancelText,
                       QString page)
{
    DialogOptions options;
    options.confirmText = confirmText;
    options.cancelText = std::move(cancelText);
    // The page is captured by value, so the callback owns its text however long the dialog stays
    // open.
    options.onConfirm = [page] {
        DialogUtil::closeDialog();
        launch(launchOfficial(page), QStringLiteral("opening %1").arg(page));
    };
    DialogUtil::showDialog(message, std::move(options));
}

} // namespace

AccelerateService::AccelerateService(Sources sources) : sources(std::move(sources)) {}

void AccelerateService::onInit()
{
    // Qualified because the class's own connect member hides QObject::connect. The reaction is
    // installed before the binding is launched, so a state change during the binding already finds
    // its handler.
    QObject::connect(this, &AccelerateService::connectStateChanged, this, &AccelerateService::onStateChanged);
    launch(_bindLibraries(), QStringLiteral("binding the proxy libraries"));
}

QCoro::Task<> AccelerateService::_bindLibraries()
{
    co_await FirstFrame::passed();
    const Outcome<QString> processLoaded = co_await processPlugin.loadLibrary();
    // A failed load is only printed and the binding goes on, so the tunnel core is bound even when
    // the process component is not.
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
        // The request is taken out before it is queued, so one confirmed switch starts at most one
        // new attempt.
        const auto [entity, kind] = *std::exchange(pendingSwitch, std::nullopt);
        QMetaObject::invokeMethod(
            this,
            [this, entity, kind] {
                // By the time the queued call runs, another connect may have left disconnected or
                // the session may have ended; the switch is then dropped.
                if (!isDisconnected() || !sources.signedIn())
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
    // Repeating the current state sends no signal, so its handler is not started a second time.
    // The field is written before the signal because onStateChanged switches on it.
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
    // Two empty values count as equal. The has_value comparison comes first, so the fields are
    // read only when both sides hold an entity.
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
    return sources.store().value(QLatin1String(connectedTimeKey)).toInteger();
}

void AccelerateService::setConnectedTime(qint64 millis)
{
    sources.store().setInt(QLatin1String(connectedTimeKey), millis);
}

QCoro::Task<> AccelerateService::connect(AccEntity entity, int kind)
{
    // The request is not remembered across the login: the user has to connect again afterwards.
    if (!sources.signedIn()) {
        co_await gotoLogin();
        co_return;
    }
    if (progress.isAnimating())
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
            // Stored before the state changes, because setConnectState starts the closing at once
            // and onStateChanged looks for the request when disconnected is reached.
            pendingSwitch = std::make_pair(entity, kind);
            setConnectState(ConnectState::closing);
        };
        // The message asks whether to break the current connection and switch to this line.
        DialogUtil::showDialog(QStringLiteral("是否断开当前连接，切换到此线路？"), std::move(options));
    } else if (_connectState == ConnectState::disconnected) {
        // Only disconnected gets here; a call during connecting, closing or failed has no effect.
        // Kind and entity are set before the state, since the checks it starts read both.
        setLineType(kind);
        setAccEntity(entity);
        setConnectState(ConnectState::connecting);
    }
}

QCoro::Task<> AccelerateService::disconnect()
{
    // Only begins the closing: the tear-down runs on in _onClosing, so a caller that awaited this
    // call must watch the state to know that the line is down.
    if (_connectState == ConnectState::connected)
        setConnectState(ConnectState::closing);
    co_return;
}

void AccelerateService::endSession()
{
    certified = false;
    // Cleared together with the answer, so that a failed request in the next session gives no
    // answer instead of the previous session's.
    certifiedKnown = false;
    pendingSwitch.reset();
    // A connecting attempt may be suspended in a request, so it is only flagged and stops itself
    // when it resumes. In closing or failed the tear-down is already under way and nothing more is
    // needed.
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
    // The flag is used up here, so it ends one attempt only. A caller that gets true must return
    // at once, because the state has already moved on.
    connectCancelled = false;
    setConnectState(ConnectState::closing);
    return true;
}

QCoro::Task<> AccelerateService::_onDisconnected()
{
    log().info(QStringLiteral("disconnected"));
    launch(progress.setCircleProgress(0), QStringLiteral("ring to 0"));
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
    // An attempt that ended in an exception can leave the flag set; without this reset it would
    // cancel the new attempt too.
    connectCancelled = false;
    co_await progress.setCircleProgress(0.4);
    if (_stopIfCancelled())
        co_return;
    // _onConnected stamps the start only when the stored time is 0, so a time left in the store by
    // an earlier run would otherwise be counted on.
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
        // The text says that real-name certification is missing and that the button leads to it.
        // The attempt is not resumed afterwards; it ends in failed here.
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
        // The first text says that no traffic is left and a package is needed, the second that the
        // line has expired and must be bought.
        const QString message = isDynamicLine ? QStringLiteral("当前无可用流量，请先购买套餐")
                                              : QStringLiteral("当前线路已过期，请先购买线路");
        // The page counts its package types from one where the line kinds start at zero: a static
        // line, kind 1, opens with packageType=2.
        showDialogOpening(message, QStringLiteral("立即购买"), QStringLiteral("取消"),
                          ApiUri::buy() + QStringLiteral("?packageType=") + QString::number(_lineType + 1));
        setConnectState(ConnectState::failed);
        co_return;
    }

    const std::optional<QString> publicIp = co_await NetworkUtil::getPublicIp(sources.api());
    // A look-up that brings no address clears the published one but does not fail the attempt.
    setLocalIp(publicIp);
    if (_stopIfCancelled())
        co_return;

    // _lineStatus looks at the entity only for lines that are not dynamic, so for a dynamic one
    // this is the test that guards the dereference below.
    if (!_accEntity) {
        setConnectState(ConnectState::failed);
        co_return;
    }
    const bool started = co_await _connectVpn(*_accEntity);
    // _connectVpn returns false for a cancelled attempt as well, so the flag is tested before the
    // result; otherwise ending the session would show the failure toast. Whatever was started is
    // stopped by the closing that follows.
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
    const ApiResponse response = co_await sources.api().get(QStringLiteral("/client/customer/realName"));
    if (ExResponse::isOk(response)) {
        // Only the JSON boolean true counts as certified; the number 1 or the text "true" does
        // not.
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
    // A request without an answer becomes false here. _checkAndConnect calls _lineStatus itself
    // because it must tell that case from a line that is really unusable.
    co_return usable.value_or(false);
}

QCoro::Task<std::optional<bool>> AccelerateService::_lineStatus()
{
    if (isDynamicLine) {
        QueryParams query{{QStringLiteral("mealIpType"), qint64(1)}};
        const ApiResponse response =
            co_await sources.api().get(QStringLiteral("/client/index/available"), std::move(query));
        if (!ExResponse::isOk(response))
            co_return std::nullopt;
        // The balance arrives as text: "12.50" is usable and "0.00" is not, and a reply that is
        // not a string counts as unusable.
        co_return response.data->isString() && response.data->toString() != QLatin1String("0.00");
    }
    // Without an id there is nothing to ask the service, and the result is a plain false, so the
    // user sees the "expired" dialog and not just a failed attempt.
    if (!_accEntity || !_accEntity->cbiId)
        co_return false;
    QueryParams query{{QStringLiteral("cbiId"), *_accEntity->cbiId}};
    const ApiResponse response =
        co_await sources.api().get(QStringLiteral("/client/purchasedIp/check-status"), std::move(query));
    if (!ExResponse::isOk(response))
        co_return std::nullopt;
    const bool usable = *response.data == QJsonValue(true);
    // A failed request has returned above, so the list is reported as outdated only on a real
    // answer from the service.
    if (!usable) {
        // The service says the list of this kind is out of date: whoever shows it reloads it.
        if (_lineType == 1 || _lineType == 2)
            emit purchasedIpsOutdated(_lineType);
    }
    co_return usable;
}

QCoro::Task<bool> AccelerateService::getIsRiskRegion()
{
    const ApiResponse response = co_await sources.api().get(QStringLiteral("/client/region/risk"));
    // The reply reads the other way round: JSON true means no risk, and another value in a
    // successful reply means risk. A failed request counts as no risk, so _connectVpn then skips
    // the whitelist question.
    const bool risk = ExResponse::isOk(response) && *response.data != QJsonValue(true);
    setIsRiskRegion(risk);
    co_return risk;
}

QCoro::Task<bool> AccelerateService::getWhiteIp()
{
    const ApiResponse response = co_await sources.api().get(QStringLiteral("/client/region/whiteIp"));
    // Here a failed request counts as not whitelisted, which in a risk region stops the attempt.
    co_return ExResponse::isOk(response) && *response.data == QJsonValue(true);
}

// The entity is taken by value because the coroutine suspends, and disconnectVpn may clear
// _accEntity in the meantime.
QCoro::Task<bool> AccelerateService::_connectVpn(AccEntity entity)
{
    log().info(QStringLiteral("connecting the line"));
    const bool risk = co_await getIsRiskRegion();
    // The flag is only read here, not cleared: _checkAndConnect still needs it to tell a cancelled
    // attempt from a failed one.
    if (connectCancelled)
        co_return false;
    if (risk) {
        const bool whitelisted = co_await getWhiteIp();
        if (connectCancelled)
            co_return false;
        if (!whitelisted) {
            // The text asks the user to use the program outside a mainland China environment.
            DialogUtil::showDialog(QStringLiteral("请在非大陆环境下使用"));
            co_return false;
        }
    }
    // An unset proxyAll means the whole machine; it is tested first because calling an empty
    // std::function throws.
    if (!sources.proxyAll || sources.proxyAll()) {
        const bool started = co_await _connectWithpx(std::move(entity));
        co_return started;
    }
    const bool started = co_await _connectWithApplicationModel(std::move(entity));
    co_return started;
}

QCoro::Task<> AccelerateService::_onConnected()
{
    log().info(QStringLiteral("connected"));
    launch(progress.setCircleProgress(1), QStringLiteral("ring to full"));
    if (connectedTime() == 0)
        setConnectedTime(QDateTime::currentMSecsSinceEpoch());
    durationTimer = std::make_unique<QTimer>();
    // Never early: the count is rounded down, and a coarse timer may fire up to 50 ms before the second,
    // which would show each second one tick late.
    durationTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(durationTimer.get(), &QTimer::timeout, this, [this] {
        // Worked out from the stored start and not by counting ticks, so late or lost ticks cause
        // no drift: 2999 ms after the start gives 2, and 3000 ms gives 3.
        setConnectedSeconds(static_cast<int>((QDateTime::currentMSecsSinceEpoch() - connectedTime()) / 1000));
        // In per-application mode the check waits until names are being proxied, because the
        // component also answers false when no line runs for them and that would fail a good
        // connection. lineCheckRunning keeps a slow check from overlapping the next.
        if ((tunnelStarted || (appProxyStarted && !appProcessNames.isEmpty())) && !lineCheckRunning)
            launch(_checkLine(), QStringLiteral("line check"));
    });
    durationTimer->start(1000);
    if (tunnelStarted || appProxyStarted)
        launch(_watchLineEnd(), QStringLiteral("line end watch"));
    // The watch launched above may already have moved the state on; publishing the address then
    // would undo what the tear-down cleared.
    if (isConnected() && _accEntity) {
        setProxyIp(_accEntity->host);
        setProxyAddress(_accEntity->addressStr);
    }
    co_return;
}

QCoro::Task<> AccelerateService::_onClosing()
{
    log().info(QStringLiteral("closing"));
    co_await progress.setCircleProgress(0.6, true);
    co_await disconnectVpn();
    // Set only after the tear-down has finished, because disconnected is what lets connect or a
    // waiting line switch start the next line.
    setConnectState(ConnectState::disconnected);
}

QCoro::Task<> AccelerateService::_onFailed()
{
    log().info(QStringLiteral("failed"));
    ToastLoadingUtil::showWarnToast(QStringLiteral("连接失败"));
    // This state is also entered when an established line stops working, so there may be a running
    // tunnel or timer to remove before a new attempt is allowed.
    co_await disconnectVpn();
    setConnectState(ConnectState::disconnected);
}
