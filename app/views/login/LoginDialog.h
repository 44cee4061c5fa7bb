#pragma once

#include "utils/common.h"

#include <QPointer>
#include <QWidget>

class AppButton;
class LoginController;
class QLabel;
class QLineEdit;
class QToolButton;

// The modal login dialog over a dimmed barrier: logging in, registering and resetting a password, the
// screen of a LoginController that it registers while open and removes when it closes.
class LoginDialog : public QWidget
{
    Q_OBJECT

public:
    static constexpr int cardWidth = 332;

    LoginDialog(bool closeOnOutsideClick, QWidget* host);
    ~LoginDialog() override;

    LoginController& controller() const { return *login; }
    QWidget* card() const { return panel; }

public slots:
    void dismiss();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* field(const QString& name, QLineEdit*& edit, QWidget* trailing);
    QToolButton* pictureButton(const QString& name, int side);
    void render();
    void place();

    bool closeOnOutsideClick;
    LoginController* login;
    QWidget* panel;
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
    explicit WidgetLoginPresenter(QWidget* host) : host(host) {}
    void showLogin(bool closeOnOutsideClick) override;

private:
    QPointer<QWidget> host;
};
