#pragma once

#include <QByteArray>
#include <QTcpSocket>

#include <memory>

// A blocking SOCKS5 client for tests: greeting with user name and password (RFC 1928, RFC 1929) and
// CONNECT to a loopback port.
namespace testing
{

inline bool readExactly(QTcpSocket& socket, QByteArray& into, qsizetype size)
{
    into.clear();
    while (into.size() < size) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            return false;
        into += socket.read(size - into.size());
    }
    return true;
}

// A SOCKS5 CONNECT with user name and password to 127.0.0.1:target. `auth` is the server's answer to the
// credentials (0 accepted), `reply` its answer to CONNECT (0 succeeded); -1 where it never answered.
struct SocksSession
{
    int auth = -1;
    int reply = -1;
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
};

inline SocksSession socksConnect(const QString& host, quint16 port, const QByteArray& user, const QByteArray& password,
                          quint16 target)
{
    SocksSession session;
    QTcpSocket& socket = *session.socket;
    socket.connectToHost(host, port);
    if (!socket.waitForConnected(5000))
        return session;
    QByteArray answer;
    socket.write(QByteArray::fromHex("050102"));
    if (!readExactly(socket, answer, 2) || answer != QByteArray::fromHex("0502"))
        return session;
    socket.write(QByteArray(1, 0x01) + char(user.size()) + user + char(password.size()) + password);
    if (!readExactly(socket, answer, 2))
        return session;
    session.auth = answer[1];
    if (session.auth != 0)
        return session;
    socket.write(QByteArray::fromHex("050100017f000001") + char(target >> 8) + char(target & 0xFF));
    if (readExactly(socket, answer, 10))
        session.reply = answer[1];
    return session;
}

// Sends `bytes` through an open session and reads them back from the echo server.
inline bool echoThrough(QTcpSocket& socket, qsizetype bytes)
{
    const QByteArray payload(bytes, 'x');
    socket.write(payload);
    QByteArray echoed;
    return readExactly(socket, echoed, bytes) && echoed == payload;
}


} // namespace testing
