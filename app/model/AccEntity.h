#pragma once

#include <QHash>
#include <QString>

#include <optional>

// One SOCKS5 upstream with its credentials. Two entities are the same line when host, port, user name
// and password agree; the location text and the purchased IP's id take no part.
struct AccEntity
{
    QString host;
    int port = 0;
    QString username;
    QString password;
    QString addressStr;          // shown after connecting; empty for dynamic-residential lines
    std::optional<qint64> cbiId; // the purchased IP's id; absent for dynamic-residential lines

    friend bool operator==(const AccEntity& a, const AccEntity& b)
    {
        return a.host == b.host && a.port == b.port && a.username == b.username && a.password == b.password;
    }
};

inline size_t qHash(const AccEntity& entity, size_t seed = 0)
{
    return qHash(entity.host, seed) ^ qHash(entity.port, seed) ^ qHash(entity.username, seed) ^
           qHash(entity.password, seed);
}
