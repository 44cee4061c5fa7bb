#pragma once

#include <QString>

#include <functional>

// What puts toasts on the screen: the widget layer installs one; tests install a recording fake.
class ToastPresenter
{
public:
    virtual ~ToastPresenter() = default;
    virtual void showWarn(const QString& message) = 0;
    virtual void showPlain(const QString& message) = 0;
};

class ToastLoadingUtil
{
public:
    // The warning toast: top centre, red on light red, gone after 1.8 seconds.
    static void showWarnToast(const QString& message);
    // The plain toast: white on translucent black, low in the window, two seconds.
    static void showToast(const QString& message);

    // Where toasts are put on the screen, asked at each use: the program's binding sets it.
    static void install(std::function<ToastPresenter&()> source) { presenter = std::move(source); }

private:
    static inline std::function<ToastPresenter&()> presenter;
};
