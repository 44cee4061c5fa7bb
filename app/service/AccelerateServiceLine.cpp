#include "AccelerateService.h"
#include "base/DetachedTask.h"
#include "base/log.h"
#include "base/printLine.h"
#include "service/PEUtil.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QHostInfo>
#include <QPromise>

// The connection service's line itself: the whole-machine tunnel, per-application proxying with its
// once-a-second synchronisation, the check that the line still carries traffic, and the tear-down.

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

} // namespace

QCoro::Task<bool> AccelerateService::_connectWithpx(AccEntity entity)
{
    const QString host = co_await firstAddress(entity.host);
    if (connectCancelled)
        co_return false;
    const QStringList bypass = sources.bypassHosts();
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
