#pragma once

#include "base/Outcome.h"
#include "netvane_host/MethodChannel.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

// The program's client of the "px_process_plugin" channel. Every operation fails when the reply is an
// error, is missing or has another type than agreed.
class PxProcessPlugin
{
public:
    static constexpr auto channelName = "px_process_plugin";

    // Talks through the program's registrar (see ProgramChannels).
    PxProcessPlugin();

    QCoro::Task<Outcome<QString>> loadLibrary();
    // "check failed" means the upstream is unusable.
    QCoro::Task<Outcome<QString>> checkSocks5(QString host, int port, QString user, QString pwd);
    // Sends the named processes through the upstream; "udpProxyDataSwitch" follows every reply, unawaited.
    QCoro::Task<Outcome<bool>> setProxyInfo(QString host, int port, QString user, QString pwd, QStringList names);
    // Ends proxying for every process.
    QCoro::Task<Outcome<bool>> stopProxy();
    // Whether the listed programs' line still carries traffic (its upstream answers); false also
    // when no line for them runs.
    QCoro::Task<Outcome<bool>> isRunning();
    // Completes with true as soon as the engine for listed programs ends by itself, with false once every
    // process is stopped.
    QCoro::Task<Outcome<bool>> waitForEnd();
    // One awaited "stopProxy" per name, in order; true only if every reply was true (and for no names).
    QCoro::Task<Outcome<bool>> batchStopProxy(QStringList names);
    // A shortcut's target; empty when none.
    QCoro::Task<Outcome<QString>> getRealPath(QString linkFilePath);
    // 0 when the icon was written.
    QCoro::Task<Outcome<int>> saveWinIcon(QString iconFilePath, QString imgFilePath);

private:
    netvane::host::MethodChannel channel;
};
