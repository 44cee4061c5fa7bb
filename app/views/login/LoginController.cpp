/*
 * Runs the modes of the login dialog against the web API. The request methods follow one path:
 * check the fields locally and warn at the first failure, build the JSON body, await the request,
 * then act on the answer. Login and registration share signIn, which needs a token in the answer
 * before it stores a session; a reset only switches back to login mode. The setters emit their
 * signal only on a real change, so a view can follow the signals without needless redraws. After
 * each awaited request the coroutine checks that the controller still exists before it touches a
 * member.
 */
#include "LoginController.h"

#include "base/DetachedTask.h"
#include "http/ApiClient.h"
#include "http/ErrorHandler.h"
#include "http/ExResponse.h"
#include "i18n/Translations.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/UserService.h"
#include "views/proxy_list_config/ProxyListConfigController.h"

#include <QJsonObject>
#include <QPointer>

namespace
{

// The first empty field's warning, or nothing when all are filled. Blanks count as filled.
bool allFilled(std::initializer_list<std::pair<const QString*, const char*>> fields)
{
    // Fields are checked in list order and at most one warning is shown: with account and password
    // both empty, login shows only the account's hint.
    for (const auto& [text, warning] : fields) {
        if (text->isEmpty()) {
            ToastLoadingUtil::showWarnToast(translate(warning));
            return false;
        }
    }
    return true;
}

} // namespace

LoginController::LoginController(Sources sources) : sources(std::move(sources)) {}

// Generates the text setters. Equal text returns early, so clearing a field that is already empty
// notifies nobody.
#define NV_SETTER(Name, member, signal)                                                                                \
    void LoginController::Name(const QString& text)                                                                    \
    {                                                                                                                  \
        if (member == text)                                                                                            \
            return;                                                                                                    \
        member = text;                                                                                                 \
        emit signal();                                                                                                 \
    }
NV_SETTER(setAccount, _account, accountChanged)
NV_SETTER(setCode, _code, codeChanged)
NV_SETTER(setPassword, _password, passwordChanged)
NV_SETTER(setConfirmPassword, _confirmPassword, confirmPasswordChanged)
#undef NV_SETTER

void LoginController::setDialogType(DialogType type)
{
    if (_dialogType == type)
        return;
    _dialogType = type;
    emit dialogTypeChanged();
}

void LoginController::setShowPassword(bool shown)
{
    if (_showPassword == shown)
        return;
    _showPassword = shown;
    emit showPasswordChanged();
}

void LoginController::setShowConfirmPassword(bool shown)
{
    if (_showConfirmPassword == shown)
        return;
    _showConfirmPassword = shown;
    emit showConfirmPasswordChanged();
}

void LoginController::setIsAgree(bool agreed)
{
    if (_isAgree == agreed)
        return;
    _isAgree = agreed;
    emit isAgreeChanged();
}

void LoginController::setCountdown(int value)
{
    if (_countdown == value)
        return;
    _countdown = value;
    emit countdownChanged();
}

void LoginController::setIsCounting(bool counting)
{
    // onTick passes true on every tick before the end; only the first one gets past this test and
    // emits.
    if (_isCounting == counting)
        return;
    _isCounting = counting;
    emit isCountingChanged();
}

QCoro::Task<bool> LoginController::submit()
{
    switch (_dialogType) {
    case DialogType::LOGIN: {
        const bool done = co_await login();
        co_return done;
    }
    case DialogType::REGISTER: {
        const bool done = co_await registerAccount();
        co_return done;
    }
    case DialogType::FORGET_PASSWORD:
        // The result is dropped and false returned even after a successful reset, because the
        // dialog has to stay open to show the login mode.
        co_await resetPw();
        co_return false;
    }
    co_return false;
}

QCoro::Task<bool> LoginController::signIn(QString path, JsonFields body, QString successToast)
{
    // The controller can be destroyed while the request runs; the QPointer then reads null. The
    // parameters are taken by value so that they live in the coroutine's own frame and not in a
    // caller's temporary.
    const QPointer<LoginController> self(this);
    const ApiResponse response = co_await sources.api().post(std::move(path), std::move(body));
    // Until this test passes, `this` may be gone, so not even `sources` may be read before it.
    if (!self)
        co_return false;
    if (!ExResponse::isOk(response))
        co_return false; // the HTTP client has shown the answer's message (or the network's)
    // Without a session token the user would stay signed out behind a "success".
    const QJsonValue token = response.data->isObject() ? response.data->toObject().value(QLatin1String("token"))
                                                       : QJsonValue();
    // A token that is absent, empty or of another JSON type, such as a number, counts as a
    // failure: no session is stored and the dialog stays open.
    if (!token.isString() || token.toString().isEmpty()) {
        ErrorHandler::handle(std::nullopt);
        co_return false;
    }
    const QJsonValue username = response.data->toObject().value(QLatin1String("username"));
    UserService& user = sources.user();
    // The session is stored before the page load is started below, so the load begins with the new
    // token already set.
    user.setToken(token.toString());
    user.setMyAccount(username.isString() ? std::optional<QString>(username.toString()) : std::nullopt);
    // Started but not awaited: the toast and the true result do not wait for the page data.
    launch(sources.page().getViewData(), QStringLiteral("loading the page data"));
    ToastLoadingUtil::showToast(successToast);
    co_return true;
}

QCoro::Task<bool> LoginController::login()
{
    if (!allFilled({{&_account, "hint_input_account"}, {&_password, "hint_input_password"}}))
        co_return false;
    JsonFields body{{QStringLiteral("username"), _account}, {QStringLiteral("password"), _password}};
    QString path = QStringLiteral("/web/auth/login");
    QString toast = translate("login_success");
    const bool done = co_await signIn(std::move(path), std::move(body), std::move(toast));
    co_return done;
}

QCoro::Task<bool> LoginController::registerAccount()
{
    if (!allFilled({{&_account, "hint_input_phone"}, {&_code, "hint_input_code"}, {&_password, "hint_input_password"}}))
        co_return false;
    // Tested after the fields, so an incomplete form gets its field warning first and the
    // agreement warning only once all is filled.
    if (!_isAgree) {
        ToastLoadingUtil::showWarnToast(translate("agree_must"));
        co_return false;
    }
    const QString promotionLink = sources.channelCode();
    JsonFields body{{QStringLiteral("username"), _account},
                    {QStringLiteral("password"), _password},
                    {QStringLiteral("code"), _code},
                    {QStringLiteral("promotionLink"), promotionLink}};
    QString path = QStringLiteral("/web/auth/register");
    QString toast = translate("register_success");
    const bool done = co_await signIn(std::move(path), std::move(body), std::move(toast));
    co_return done;
}

QCoro::Task<bool> LoginController::resetPw()
{
    if (!allFilled({{&_account, "hint_input_phone"},
                    {&_code, "hint_input_code"},
                    {&_password, "hint_input_password"},
                    {&_confirmPassword, "hint_confirm_password"}}))
        co_return false;
    // An exact comparison, letter case and blanks included; on a mismatch nothing is sent.
    if (_password != _confirmPassword) {
        ToastLoadingUtil::showWarnToast(translate("not_same_pw"));
        co_return false;
    }
    JsonFields body{{QStringLiteral("username"), _account},
                    {QStringLiteral("newPwd"), _password},
                    {QStringLiteral("newPwdConfirm"), _confirmPassword},
                    {QStringLiteral("type"), 1},
                    {QStringLiteral("code"), _code}};
    const QPointer<LoginController> self(this);
    const ApiResponse response = co_await sources.api().post(QStringLiteral("/web/auth/resetPwd"), std::move(body));
    if (!self)
        co_return false;
    if (!ExResponse::isOk(response))
        co_return false; // the HTTP client has shown the answer's message (or the network's)
    ToastLoadingUtil::showToast(translate("reset_pw_success"));
    // The fields stay: the login mode shows the phone number and the new password, ready to log in.
    setDialogType(DialogType::LOGIN);
    co_return true;
}

QCoro::Task<bool> LoginController::getCode()
{
    if (!allFilled({{&_account, "hint_input_phone"}}))
        co_return false;
    JsonFields body{{QStringLiteral("phone"), _account},
                    {QStringLiteral("templateCode"), _dialogType == DialogType::REGISTER ? 1 : 2}};
    const QPointer<LoginController> self(this);
    const ApiResponse response = co_await sources.api().post(QStringLiteral("/web/auth/send/code"), std::move(body));
    if (!self)
        co_return false;
    if (!ExResponse::isOk(response))
        co_return false; // the HTTP client has shown the answer's message (or the network's)
    ToastLoadingUtil::showToast(translate("code_send_success"));
    // Set again for each code sent, because a finished countdown leaves the value at 0.
    setCountdown(60);
    // The assignment destroys a timer still held from an earlier send, so a second code sent
    // before the first tick restarts the count and does not leave two timers ticking.
    codeTimer = std::make_unique<QTimer>();
    connect(codeTimer.get(), &QTimer::timeout, this, &LoginController::onTick);
    codeTimer->start(tick);
    co_return true;
}

// The button turns to the countdown only at the first tick: for the first second a click still sends.
void LoginController::onTick()
{
    // Starting from 60, the first tick gives 59 and the sixtieth gives 0, so with a tick of 1000
    // ms a new code can be asked for after one minute.
    setIsCounting(true);
    setCountdown(_countdown - 1);
    if (_countdown == 0) {
        setIsCounting(false);
        // Inside the timer's own signal: stopped now, deleted once the signal is done.
        codeTimer->stop();
        // release() empties codeTimer without deleting the timer, so hasCodeTimer() is false at
        // once while the object lives on until the event loop removes it.
        codeTimer.release()->deleteLater();
    }
}

void LoginController::clearStatus()
{
    // Goes through the setters and not the members, so that each changed value emits its signal
    // and the bound edit boxes and pictures follow.
    setAccount(QString());
    setCode(QString());
    setPassword(QString());
    setConfirmPassword(QString());
    setShowPassword(false);
    setShowConfirmPassword(false);
    setIsAgree(false);
}
