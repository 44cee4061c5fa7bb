#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

namespace sandbox
{

struct ServerIdentity
{
    QString caFile; // what a client trusts
    QSslCertificate certificate;
    QSslKey key;
};

// The sandbox's private CA and its server certificate for 127.0.0.1, localhost and the address it
// listens on, kept in `folder` ("ca.pem", "server.pem", and the keys, owner-only). Made at first
// start and again when the server certificate is missing, unreadable, about to expire or made for
// another address.
std::optional<ServerIdentity> loadOrCreateIdentity(const QString& folder, QString* error,
                                                   const QString& address = QStringLiteral("127.0.0.1"));

} // namespace sandbox
