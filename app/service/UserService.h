#pragma once

#include <QObject>

// The user session: the session token and the signed-in account.
class UserService : public QObject
{
    Q_OBJECT
};
