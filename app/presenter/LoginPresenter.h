#pragma once

#include <QCoroTask>

#include <functional>

// What opens the login dialog: the widget layer installs one; tests install a recording fake.
class LoginPresenter
{
public:
    virtual ~LoginPresenter() = default;
    // Shows the modal login dialog; `closeOnOutsideClick` lets a click beside it close it.
    virtual void showLogin(bool closeOnOutsideClick) = 0;

    // The installed one, if any.
    static LoginPresenter* installed() { return installedSource ? installedSource() : nullptr; }
    // Where the installed one is found, asked at each use: the program's binding sets it.
    static void install(std::function<LoginPresenter*()> source) { installedSource = std::move(source); }

private:
    static inline std::function<LoginPresenter*()> installedSource;
};

// Opens the login dialog so that a click outside closes it; completes once it is shown.
QCoro::Task<> gotoLogin();
