#include "UserService.h"

#include "base/DetachedTask.h"
#include "base/KeyValueStore.h"
#include "base/log.h"
#include "http/ApiClient.h"
#include "http/ExResponse.h"

UserService::UserService(KeyValueStore& store, ApiClient& api) : store(store), api(api) {}

void UserService::onInit()
{
    launch(start(), QStringLiteral("restoring the session"));
}

QCoro::Task<> UserService::start()
{
    // Into a named value first: g++ 12 resumed a freed frame when the task was awaited inside the if.
    const bool fetched = co_await getMyAccount();
    if (fetched) {
        log().info(QStringLiteral("session restored: %1").arg(_myAccount.value_or(QString())));
        emit sessionRestored();
    } else {
        reset();
    }
}

QString UserService::token() const
{
    return store.value(QLatin1String(tokenKey)).toString();
}

void UserService::setToken(const QString& token)
{
    store.setString(QLatin1String(tokenKey), token);
}

void UserService::setMyAccount(const std::optional<QString>& account)
{
    if (_myAccount == account)
        return;
    _myAccount = account;
    emit myAccountChanged();
}

QCoro::Task<bool> UserService::getMyAccount()
{
    if (token().isEmpty())
        co_return false;
    const ApiResponse response = co_await api.get(QStringLiteral("/client/index/customer"));
    // The payload is the account name as a string; anything else is not an account name.
    if (!ExResponse::isOk(response) || !response.data->isString())
        co_return false;
    setMyAccount(response.data->toString());
    co_return true;
}

void UserService::reset()
{
    setToken(QString());
    setMyAccount(std::nullopt);
    emit sessionEnded();
}
