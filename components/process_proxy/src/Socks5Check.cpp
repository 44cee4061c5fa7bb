/*
 * Runs the check on the events of one socket and one timer: the event loop brings both two-byte
 * answers to onReadable, and each outcome ends in finish.
 */
#include "Socks5Check.h"

namespace px_process
{

void Socks5Check::start(const QString& host, quint16 port, const QString& user, const QString& password, Done done,
                        int timeoutMs)
{
    // Owns itself until it reports.
    auto* check = new Socks5Check(user.toUtf8(), password.toUtf8(), std::move(done));
    // Each length goes out as a single byte, so 256 would wrap to 0; here done runs before start
    // returns.
    if (check->user.size() > 255 || check->password.size() > 255) {
        check->finish(false);
        return;
    }
    check->deadline.start(timeoutMs);
    check->socket.connectToHost(host, port);
}

Socks5Check::Socks5Check(QByteArray userName, QByteArray secret, Done callback)
    : user(std::move(userName)), password(std::move(secret)), done(std::move(callback))
{
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, [this] { finish(false); });
    connect(&socket, &QTcpSocket::connected, this, [this] { socket.write(QByteArray::fromHex("050102")); });
    connect(&socket, &QTcpSocket::readyRead, this, [this] { onReadable(); });
    connect(&socket, &QTcpSocket::errorOccurred, this, [this] { finish(false); });
}

void Socks5Check::onReadable()
{
    if (socket.bytesAvailable() < 2)
        return;
    const QByteArray answer = socket.read(2);
    if (!greeted) {
        if (answer != QByteArray::fromHex("0502"))
            return finish(false);
        greeted = true;
        // User "ab" with password "c" goes out as 01 02 61 62 01 63.
        socket.write(QByteArray(1, 0x01) + char(user.size()) + user + char(password.size()) + password);
        return;
    }
    finish(answer == QByteArray::fromHex("0100"));
}

void Socks5Check::finish(bool usable)
{
    if (!done)
        return;
    const Done report = std::move(done);
    // A moved-from std::function may still test true; null makes a repeated call stop at the
    // guard.
    done = nullptr;
    deadline.stop();
    socket.disconnect(this);
    socket.abort();
    // This can run inside a signal of the member socket, so deletion waits for the event loop.
    deleteLater();
    report(usable);
}

} // namespace px_process
