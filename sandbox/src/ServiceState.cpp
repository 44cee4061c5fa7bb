/*
 * Keeps accounts, sessions and SMS codes in memory behind one mutex. The public members take the
 * lock themselves, while find, openSession and takeCode expect the caller to hold it, since a
 * std::mutex cannot be taken twice by one thread. A code stored by sendCode is used up by
 * registerAccount or resetPassword; login and registerAccount hand out a token that sessionUser
 * turns back into a user name. On the gateway side authorizeDynamic names the account and bill
 * takes the bytes off it. Getters return copies, so callers hold nothing that points into the
 * guarded data.
 */
#include "ServiceState.h"

#include "GatewayUser.h"
#include "PasswordHash.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace sandbox
{
namespace
{

// The plus sign stays part of the name: find() compares exactly, so +123456789 and 123456789 are
// two accounts.
const QRegularExpression phonePattern(QStringLiteral("^\\+?[0-9]{6,15}$"));

// 24 random bytes as 48 hex characters. The buffer starts uninitialised and is filled as six
// 32-bit words, so its size must stay a multiple of 4 or the last bytes would not be random.
QString randomToken()
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

// The length counts UTF-16 units, so a character outside the basic plane counts as two.
std::optional<Refusal> checkNewPassword(const QString& password)
{
    if (password.size() < 6 || password.size() > 32)
        return Refusal{400, QStringLiteral("密码长度须为6到32位")};
    return std::nullopt;
}

QString withoutSpaces(QString text)
{
    return text.remove(QChar(u' '));
}

// A place in the user name must be one the service sells; names are compared with their spaces removed,
// as the client removes them.
bool knownPlace(const QList<Country>& countries, const GatewayUser& user)
{
    // Each level needs the one above it: a region or city without a country is refused, and so is
    // a city without a region.
    if (!user.country)
        return !user.region && !user.city;
    const QString countryCode = QString::fromStdString(*user.country);
    for (const Country& country : countries) {
        if (country.code != countryCode)
            continue;
        if (!user.region)
            return !user.city;
        const QString regionName = QString::fromStdString(*user.region);
        // The seed's "New York" matches "NewYork" in the user name. If the city is not found, the
        // search goes on, so a second region of the same name would be looked through as well.
        for (const Region& region : country.regions) {
            if (withoutSpaces(region.name) != regionName)
                continue;
            if (!user.city)
                return true;
            const QString cityName = QString::fromStdString(*user.city);
            for (const QString& city : region.cities) {
                if (withoutSpaces(city) == cityName)
                    return true;
            }
        }
    }
    return false;
}

// A sticky session needs its minutes (3 to 30) and minutes need a session.
bool validSession(const GatewayUser& user)
{
    if (user.session.has_value() != user.time.has_value())
        return false;
    if (!user.time)
        return true;
    bool ok = false;
    // toInt reports text that is no number through `ok`. "3" and "30" pass, "2" and "31" do not.
    const int minutes = QString::fromStdString(*user.time).toInt(&ok);
    return ok && minutes >= 3 && minutes <= 30;
}

} // namespace

ServiceState::ServiceState(Seed seed)
    : data(std::move(seed))
{
}

// Sessions and codes go together with the data, under one lock, so no token from before the reset
// opens an account of the new seed.
void ServiceState::reset(Seed seed)
{
    std::lock_guard guard(lock);
    data = std::move(seed);
    sessions.clear();
    codes.clear();
}

// The caller holds the lock. The pointer leads into data.accounts, so it is good until the lock is
// released or an account is appended.
Account* ServiceState::find(const QString& username)
{
    for (Account& account : data.accounts) {
        if (account.username == username)
            return &account;
    }
    return nullptr;
}

// Shares the search above; the result is const again, so const members cannot write through it.
const Account* ServiceState::find(const QString& username) const
{
    return const_cast<ServiceState*>(this)->find(username);
}

// The caller holds the lock. Earlier tokens of the user stay valid, so one account can be signed
// in several times. A token lasts until logout, a password reset or reset().
QString ServiceState::openSession(const QString& username)
{
    const QString token = randomToken();
    sessions.insert(token, username);
    return token;
}

SignIn ServiceState::login(const QString& username, const QString& password)
{
    // The hash is checked outside the lock: it takes a while, and the gateway thread waits on the lock.
    QString stored;
    {
        // Copies the hash out and ends the block, which releases the lock before the slow check.
        // An unknown account leaves `stored` empty.
        std::lock_guard guard(lock);
        if (const Account* account = find(username))
            stored = account->passwordHash;
    }
    // One answer for an unknown account and a wrong password, so the answer does not tell which phones exist.
    if (stored.isEmpty() || !verifyPassword(password, stored))
        return {Refusal{400, QStringLiteral("账号或密码错误")}, {}, {}};
    std::lock_guard guard(lock);
    return {std::nullopt, openSession(username), username};
}

SignIn ServiceState::registerAccount(const QString& username, const QString& password, const QString& code)
{
    // Hashed before the lock is taken, for the same reason as in login, even if the request is
    // then refused.
    const QString passwordHash = hashPassword(password);
    std::lock_guard guard(lock);
    if (!phonePattern.match(username).hasMatch())
        return {Refusal{400, QStringLiteral("手机号格式不正确")}, {}, {}};
    if (find(username))
        return {Refusal{409, QStringLiteral("该手机号已注册")}, {}, {}};
    if (auto refusal = checkNewPassword(password))
        return {refusal, {}, {}};
    // Must stay the last check: takeCode uses the code up, and a refusal after it would cost the
    // customer a code. A password that is too short leaves the code usable.
    if (auto refusal = takeCode(username, 1, code))
        return {refusal, {}, {}};

    Account account;
    account.username = username;
    account.passwordHash = passwordHash;
    account.remainingBytes = data.newAccountBytes;
    // A first sub-account, so that the new account can use the gateway at once. 13800138000 gets
    // the name u00138000 and a password of 12 hex characters.
    account.subAccounts.append(SubAccount{"u" + username.right(8), randomToken().left(12), true, 1});
    data.accounts.append(account);
    return {std::nullopt, openSession(username), username};
}

// Works in the order of registerAccount: hash outside the lock, then the checks, with the code
// last. The stored hash changes after all of them have passed.
std::optional<Refusal> ServiceState::resetPassword(const QString& username, const QString& newPwd,
                                                   const QString& newPwdConfirm, const QString& code)
{
    const QString passwordHash = hashPassword(newPwd);
    std::lock_guard guard(lock);
    if (newPwd != newPwdConfirm)
        return Refusal{400, QStringLiteral("两次输入的密码不一致")};
    if (auto refusal = checkNewPassword(newPwd))
        return refusal;
    Account* account = find(username);
    if (!account)
        return Refusal{404, QStringLiteral("该手机号未注册")};
    if (auto refusal = takeCode(username, 2, code))
        return refusal;
    account->passwordHash = passwordHash;
    // A new password ends every session of the account.
    for (auto it = sessions.begin(); it != sessions.end();)
        it = it.value() == username ? sessions.erase(it) : std::next(it);
    return std::nullopt;
}

// The caller holds the lock. On success the code is used up, so call this once nothing else can
// refuse the request.
std::optional<Refusal> ServiceState::takeCode(const QString& phone, int templateCode, const QString& code)
{
    const auto it = codes.find(phone);
    // The test for end() comes first because the others read the entry. No code, a used one, one
    // for the other template and wrong digits all get the same answer.
    const bool matches = it != codes.end() && !it->used && it->templateCode == templateCode && it->code == code;
    if (!matches)
        return Refusal{400, QStringLiteral("验证码错误")};
    // A code is still good at exactly 300 seconds and refused from 301.
    if (it->sentAt.secsTo(QDateTime::currentDateTimeUtc()) > codeLifetimeSeconds)
        return Refusal{400, QStringLiteral("验证码已过期，请重新获取")};
    // Marked, not removed: sendCode still needs the time of sending for its resend interval, and
    // lastCode can still show the entry.
    it->used = true;
    return std::nullopt;
}

// `code` must not be null; it is written on success and left alone on a refusal.
std::optional<Refusal> ServiceState::sendCode(const QString& phone, int templateCode, QString* code)
{
    std::lock_guard guard(lock);
    if (!phonePattern.match(phone).hasMatch())
        return Refusal{400, QStringLiteral("手机号格式不正确")};
    if (templateCode == 1 && find(phone))
        return Refusal{409, QStringLiteral("该手机号已注册")};
    if (templateCode == 2 && !find(phone))
        return Refusal{404, QStringLiteral("该手机号未注册")};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto previous = codes.constFind(phone);
    // The interval counts per phone, whatever the template: a registration code sent 59 seconds
    // ago also holds back a reset code. At 60 seconds the next one may go out.
    if (previous != codes.cend() && previous->sentAt.secsTo(now) < codeResendSeconds)
        return Refusal{429, QStringLiteral("验证码发送过于频繁，请稍后再试")};
    // Draws 0 to 999999 and pads to six digits, so 42 becomes "000042".
    const QString digits = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QChar(u'0'));
    // Replaces the phone's earlier entry, so an older code stops working even if it was not used.
    codes.insert(phone, SmsCode{digits, templateCode, now, false});
    *code = digits;
    return std::nullopt;
}

void ServiceState::logout(const QString& token)
{
    std::lock_guard guard(lock);
    sessions.remove(token);
}

std::optional<QString> ServiceState::sessionUser(const QString& token) const
{
    std::lock_guard guard(lock);
    const auto it = sessions.constFind(token);
    if (token.isEmpty() || it == sessions.cend())
        return std::nullopt;
    return it.value();
}

std::optional<Account> ServiceState::account(const QString& username) const
{
    std::lock_guard guard(lock);
    const Account* account = find(username);
    return account ? std::optional<Account>(*account) : std::nullopt;
}

QList<Country> ServiceState::countries() const
{
    std::lock_guard guard(lock);
    return data.countries;
}

std::optional<Release> ServiceState::release(const QString& channel) const
{
    std::lock_guard guard(lock);
    const auto it = data.releases.constFind(channel);
    return it == data.releases.cend() ? std::nullopt : std::optional<Release>(*it);
}

QList<CarouselItem> ServiceState::carousel() const
{
    std::lock_guard guard(lock);
    return data.carousel;
}

QList<PurchasedIp> ServiceState::allIps() const
{
    std::lock_guard guard(lock);
    QList<PurchasedIp> ips;
    for (const Account& account : data.accounts)
        ips.append(account.ips);
    return ips;
}

std::optional<QString> ServiceState::authorizeDynamic(const std::string& username, const std::string& password)
{
    const std::optional<GatewayUser> user = parseGatewayUser(username);
    // These checks need nothing but the user name, so they run before the lock is taken.
    if (!user || !validSession(*user) || (user->tl && *user->tl != "2"))
        return std::nullopt;
    std::lock_guard guard(lock);
    if (!knownPlace(data.countries, *user))
        return std::nullopt;
    const QString customer = QString::fromStdString(user->customer);
    for (Account& account : data.accounts) {
        for (const SubAccount& sub : account.subAccounts) {
            if (sub.authAccount == customer && sub.ipType == 1) {
                // Sub-accounts draw on the one remainder of their account, so when it reaches 0
                // all of them are refused.
                const bool granted = sub.authPassword == QString::fromStdString(password) && account.remainingBytes > 0;
                // The first sub-account with this name decides; no later one is tried after a
                // wrong password.
                if (!granted)
                    return std::nullopt;
                account.lastGatewayUser = QString::fromStdString(username);
                // The account's own name, not the sub-account's, because bill looks accounts up by
                // it.
                return account.username;
            }
        }
    }
    return std::nullopt;
}

// cbiId comes from the listener that took the connection, so credentials of one IP do not open
// another. The account's remaining traffic plays no part here.
bool ServiceState::authorizePurchased(qint64 cbiId, const std::string& username, const std::string& password)
{
    std::lock_guard guard(lock);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (Account& account : data.accounts) {
        for (PurchasedIp& ip : account.ips) {
            if (ip.cbiId != cbiId)
                continue;
            const bool granted = !ip.expired(now) && ip.account == QString::fromStdString(username) &&
                                 ip.password == QString::fromStdString(password);
            if (granted)
                ++ip.grantedConnections;
            return granted;
        }
    }
    return false;
}

bool ServiceState::bill(const QString& username, qint64 bytes)
{
    std::lock_guard guard(lock);
    Account* account = find(username);
    if (!account)
        return false;
    // Local time, so that the day and hour match the entry that the seed's usedToday fills.
    const QDateTime now = QDateTime::currentDateTime();
    account->traffic[now.date()][static_cast<size_t>(now.time().hour())] += bytes;
    // Stops at 0: with 100 bytes left, billing 150 leaves 0, while the hourly count still grows by
    // 150. The call then returns false.
    account->remainingBytes = std::max<qint64>(0, account->remainingBytes - bytes);
    return account->remainingBytes > 0;
}

std::optional<SmsCode> ServiceState::lastCode(const QString& phone) const
{
    std::lock_guard guard(lock);
    const auto it = codes.constFind(phone);
    return it == codes.cend() ? std::nullopt : std::optional<SmsCode>(*it);
}

// `change` runs with the lock held, so it must not call any public member of this class that takes
// the lock, or the thread would block itself. False means that no such account exists and `change`
// did not run.
bool ServiceState::changeAccount(const QString& username, const std::function<void(Account&)>& change)
{
    std::lock_guard guard(lock);
    Account* account = find(username);
    if (account)
        change(*account);
    return account != nullptr;
}

bool ServiceState::expireIp(qint64 cbiId)
{
    std::lock_guard guard(lock);
    for (Account& account : data.accounts) {
        for (PurchasedIp& ip : account.ips) {
            if (ip.cbiId == cbiId) {
                // One second back, so that the IP already counts as expired at the next
                // authorizePurchased.
                ip.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
                return true;
            }
        }
    }
    return false;
}

void ServiceState::publishRelease(const QString& channel, const Release& release)
{
    std::lock_guard guard(lock);
    data.releases.insert(channel, release);
}

} // namespace sandbox
