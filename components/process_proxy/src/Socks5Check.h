#pragma once

#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace px_process
{

// Checks a SOCKS5 upstream without blocking: connects, greets offering user name and password
// (RFC 1928, RFC 1929) and authenticates. `done` gets true when the upstream accepted the credentials,
// false when it cannot be reached, refuses, answers nonsense or takes longer than `timeoutMs` in all.
class Socks5Check : public QObject
{
public:
    using Done = std::function<void(bool usable)>;

    static void start(const QString& host, quint16 port, const QString& user, const QString& password, Done done,
                      int timeoutMs = 5000);

private:
    Socks5Check(QByteArray user, QByteArray password, Done done);
    void onReadable();
    void finish(bool usable);

    QTcpSocket socket;
    QTimer deadline;
    QByteArray user;
    QByteArray password;
    Done done;
    bool greeted = false;
};

} // namespace px_process
