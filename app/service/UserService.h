#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

class ApiClient;
class KeyValueStore;

// The user session: the session token (kept in the store, so a later start is still signed in) and the
// signed-in account's name.
class UserService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(std::optional<QString> myAccount READ myAccount NOTIFY myAccountChanged)

public:
    static constexpr auto tokenKey = "token";

    UserService(KeyValueStore& store, ApiClient& api);

    // The registry's instance (see RegistryLookups.cpp): for the top and tests; lower layers are given it.
    static UserService& to();

    // Fetches the account name, then says the session was restored, or ends the session when that fails.
    void onInit();

    // The stored token, or empty text when none is stored; empty means signed out.
    QString token() const;
    void setToken(const QString& token);
    bool hasLogin() const { return !token().isEmpty(); }

    // The account name the top bar shows; absent shows the login entry.
    std::optional<QString> myAccount() const { return _myAccount; }
    void setMyAccount(const std::optional<QString>& account);

    // True when the account name was fetched; no request without a token.
    QCoro::Task<bool> getMyAccount();
    // Ends the session: clears the token and the account, then says so (whoever follows that disconnects,
    // forgets the real-name answer and empties the line data).
    void reset();

signals:
    void myAccountChanged();
    // The stored session was found valid at start: the page's data can be loaded.
    void sessionRestored();
    // The session ended (the token and the account are already cleared).
    void sessionEnded();

private:
    QCoro::Task<> start();

    KeyValueStore& store;
    ApiClient& api;
    std::optional<QString> _myAccount;
};
