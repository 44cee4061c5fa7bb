#pragma once

#include "http/ApiResponse.h"
#include "model/JsonFields.h"
#include "presenter/DialogUtil.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class ApiClient;
class ProxyListConfigController;
class UserService;

// The logic behind the login dialog: logging in, registering with an SMS code and resetting a password,
// the checks in their order, the code button's countdown and the session on success. Lives while the
// dialog is open; an answer that arrives after the dialog closed is dropped.
class LoginController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString accountController READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(QString codeController READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(QString pwController READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(QString confirmPwController READ confirmPassword WRITE setConfirmPassword NOTIFY confirmPasswordChanged)
    Q_PROPERTY(bool showPassword READ showPassword WRITE setShowPassword NOTIFY showPasswordChanged)
    Q_PROPERTY(bool showConfirmPassword READ showConfirmPassword WRITE setShowConfirmPassword NOTIFY showConfirmPasswordChanged)
    Q_PROPERTY(bool isAgree READ isAgree WRITE setIsAgree NOTIFY isAgreeChanged)
    Q_PROPERTY(int countdown READ countdown NOTIFY countdownChanged)
    Q_PROPERTY(bool isCounting READ isCounting NOTIFY isCountingChanged)

public:
    // The countdown's tick; tests shorten it.
    static inline std::chrono::milliseconds tick{1000};

    // What the controller reads and tells, each asked at its use: the program's binding gives them.
    struct Sources
    {
        std::function<ApiClient&()> api;
        // The session that a sign-in starts.
        std::function<UserService&()> user;
        // The page whose data a sign-in loads.
        std::function<ProxyListConfigController&()> page;
        // The channel code a registration names.
        std::function<QString()> channelCode;
    };

    explicit LoginController(Sources sources);

    DialogType dialogType() const { return _dialogType; }
    void setDialogType(DialogType type);

    // The four text fields; their text is used as typed, blanks included.
    QString account() const { return _account; }
    void setAccount(const QString& text);
    QString code() const { return _code; }
    void setCode(const QString& text);
    QString password() const { return _password; }
    void setPassword(const QString& text);
    QString confirmPassword() const { return _confirmPassword; }
    void setConfirmPassword(const QString& text);

    bool showPassword() const { return _showPassword; }
    void setShowPassword(bool shown);
    bool showConfirmPassword() const { return _showConfirmPassword; }
    void setShowConfirmPassword(bool shown);
    bool isAgree() const { return _isAgree; }
    void setIsAgree(bool agreed);
    int countdown() const { return _countdown; }
    bool isCounting() const { return _isCounting; }
    bool hasCodeTimer() const { return codeTimer != nullptr; }

    // The main button by mode; true tells the dialog to close (a password reset never does).
    QCoro::Task<bool> submit();
    QCoro::Task<bool> login();
    QCoro::Task<bool> registerAccount();
    QCoro::Task<bool> resetPw();
    // Sends an SMS code (template 1 when registering, else 2) and starts the countdown.
    QCoro::Task<bool> getCode();
    // Empties the fields and hides both passwords and unticks the agreement; mode and countdown stay.
    void clearStatus();

signals:
    void dialogTypeChanged();
    void accountChanged();
    void codeChanged();
    void passwordChanged();
    void confirmPasswordChanged();
    void showPasswordChanged();
    void showConfirmPasswordChanged();
    void isAgreeChanged();
    void countdownChanged();
    void isCountingChanged();

private:
    QCoro::Task<bool> signIn(QString path, JsonFields body, QString successToast);
    void onTick();
    void setCountdown(int value);
    void setIsCounting(bool counting);

    Sources sources;
    DialogType _dialogType = DialogType::LOGIN;
    QString _account;
    QString _code;
    QString _password;
    QString _confirmPassword;
    bool _showPassword = false;
    bool _showConfirmPassword = false;
    bool _isAgree = false;
    int _countdown = 60;
    bool _isCounting = false;
    std::unique_ptr<QTimer> codeTimer;
};

// Where the open login dialog's controller is made and kept: the program keeps it in its registry while the
// dialog is open, and no second dialog opens while one is kept.
class LoginControllers
{
public:
    virtual ~LoginControllers() = default;
    // Makes the controller of a dialog that opens; it is kept until `release`.
    virtual LoginController& open() = 0;
    virtual void release() = 0;
    virtual bool isOpen() const = 0;
};
