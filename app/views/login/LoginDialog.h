#pragma once

#include "presenter/LoginPresenter.h"
#include "views/dialog/DialogBarrier.h"

#include <QPointer>

#include <memory>

class AppButton;
class LoginController;
class LoginControllers;
class QLabel;
class QLineEdit;
class QToolButton;

// The modal login dialog over a dimmed barrier: logging in, registering and resetting a password, the
// screen of a LoginController that is kept (see LoginControllers) while it is open.
class LoginDialog : public DialogBarrier
{
    Q_OBJECT

public:
    static constexpr int cardWidth = 332;

    LoginDialog(bool closeOnOutsideClick, std::shared_ptr<LoginControllers> controllers, QWidget* host);
    ~LoginDialog() override;

    LoginController& controller() const { return *login; }

public slots:
    void dismiss();

protected:
    // Only when gotoLogin opened it.
    void outsideClicked() override;
    // Enter in a field submits, as the main button does.
    void confirmByKeyboard() override;

private:
    QWidget* field(const QString& name, QLineEdit*& edit, QWidget* trailing);
    QToolButton* pictureButton(const QString& name, int side);
    void render();

    bool closeOnOutsideClick;
    std::shared_ptr<LoginControllers> controllers;
    LoginController* login;
    QLabel* title;
    QWidget* offer;
    QLabel* offerText;
    QLineEdit* account;
    QWidget* codeRow;
    QLineEdit* code;
    AppButton* codeButton;
    QLineEdit* password;
    QToolButton* passwordEye;
    QWidget* confirmRow;
    QLineEdit* confirm;
    QToolButton* confirmEye;
    QWidget* agreement;
    QToolButton* agreeTick;
    AppButton* submit;
    QWidget* loginLinks;
    QWidget* backLink;
};

// Opens the login dialog inside the window (one at a time).
class WidgetLoginPresenter : public LoginPresenter
{
public:
    WidgetLoginPresenter(QWidget* host, std::shared_ptr<LoginControllers> controllers)
        : host(host), controllers(std::move(controllers))
    {
    }
    void showLogin(bool closeOnOutsideClick) override;

private:
    QPointer<QWidget> host;
    std::shared_ptr<LoginControllers> controllers;
};
