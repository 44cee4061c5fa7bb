#pragma once

#include "Model.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

namespace sandbox
{

// Why the service said no: the HTTP status and the message the customer sees.
struct Refusal
{
    int status = 400;
    QString message;
};

struct SignIn
{
    std::optional<Refusal> refusal;
    QString token;
    QString username;
};

struct SmsCode
{
    QString code;
    int templateCode = 0;
    QDateTime sentAt;
    bool used = false;
};

// The service's data and sessions. The HTTP side runs on the Qt thread and the gateway on its own
// thread; both reach the data only through these members, each of which holds the one lock.
class ServiceState
{
public:
    explicit ServiceState(Seed seed);

    void reset(Seed seed);

    // Sign-in and the SMS codes. Template 1 is registration, 2 password reset.
    SignIn login(const QString& username, const QString& password);
    SignIn registerAccount(const QString& username, const QString& password, const QString& code);
    std::optional<Refusal> resetPassword(const QString& username, const QString& newPwd,
                                         const QString& newPwdConfirm, const QString& code);
    std::optional<Refusal> sendCode(const QString& phone, int templateCode, QString* code);
    void logout(const QString& token);
    std::optional<QString> sessionUser(const QString& token) const;

    std::optional<Account> account(const QString& username) const;
    QList<Country> countries() const;
    std::optional<Release> release(const QString& channel) const;
    QList<CarouselItem> carousel() const;
    QList<PurchasedIp> allIps() const;

    // The gateways. `authorizeDynamic` answers the account to bill; `bill` answers whether traffic is left.
    // A grant is remembered (the user name, the IP's connection count) for the control interface.
    std::optional<QString> authorizeDynamic(const std::string& username, const std::string& password);
    bool authorizePurchased(qint64 cbiId, const std::string& username, const std::string& password);
    bool bill(const QString& username, qint64 bytes);

    // Test controls.
    std::optional<SmsCode> lastCode(const QString& phone) const;
    bool changeAccount(const QString& username, const std::function<void(Account&)>& change);
    bool expireIp(qint64 cbiId);
    void publishRelease(const QString& channel, const Release& release);

    static constexpr int codeResendSeconds = 60;
    static constexpr int codeLifetimeSeconds = 300;

private:
    Account* find(const QString& username);
    const Account* find(const QString& username) const;
    std::optional<Refusal> takeCode(const QString& phone, int templateCode, const QString& code);
    QString openSession(const QString& username);

    mutable std::mutex lock;
    Seed data;
    QHash<QString, QString> sessions; // token -> username
    QHash<QString, SmsCode> codes;    // phone -> the last code sent
};

} // namespace sandbox
