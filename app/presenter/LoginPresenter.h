#pragma once

#include <QCoroTask>

// What opens the login dialog: the widget layer installs one; tests install a recording fake.
class LoginPresenter
{
public:
    virtual ~LoginPresenter() = default;
    // Shows the modal login dialog; `closeOnOutsideClick` lets a click beside it close it.
    virtual void showLogin(bool closeOnOutsideClick) = 0;
};

// Opens the login dialog so that a click outside closes it; completes once it is shown.
QCoro::Task<> gotoLogin();
