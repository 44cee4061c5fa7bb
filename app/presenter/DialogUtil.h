#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

// The login dialog's modes.
enum class DialogType
{
    LOGIN,
    REGISTER,
    FORGET_PASSWORD,
};

struct DialogOptions
{
    // The cancel button exists only when this is given and not empty.
    std::optional<QString> cancelText;
    // Default: the translation of "sure".
    std::optional<QString> confirmText;
    // Default: close the dialog. When given, the dialog stays until the action closes it.
    std::function<void()> onConfirm;
    // Default: 16.
    std::optional<qreal> titleSize;
    // The translation keys of the message and of the cancel label where they are shown by key, so that an
    // open dialog follows a change of language (the default confirm label follows it by itself).
    const char* messageKey = nullptr;
    const char* cancelKey = nullptr;
};

// What puts dialogs on the screen: the widget layer installs one; tests install a recording fake.
class DialogPresenter
{
public:
    virtual ~DialogPresenter() = default;
    virtual void show(const QString& message, const DialogOptions& options) = 0;
    // Closes the top-most dialog of the window, if any.
    virtual void closeTop() = 0;
    // The update dialog: the release notes, whether the update is forced, the download address.
    virtual void showUpdate(const QString& notes, bool forced, const QString& url) = 0;
};

// The one confirmation dialog of the program.
class DialogUtil
{
public:
    // Shows the dialog and returns at once.
    static void showDialog(const QString& message, DialogOptions options = {});
    // Closes the top-most dialog: what an `onConfirm` action calls when it is done.
    static void closeDialog();
    // Shows the update dialog and returns at once. A forced one cannot be closed.
    static void showUpdateDialog(const QString& notes, bool forced, const QString& url);

    // Where dialogs are put on the screen, asked at each use: the program's binding sets it.
    static void install(std::function<DialogPresenter&()> source) { presenter = std::move(source); }

private:
    static inline std::function<DialogPresenter&()> presenter;
};

// Which program dialogs are open. Every dialog registers while it is shown.
class DialogRegistry
{
public:
    static void add(QObject* dialog);
    static void remove(QObject* dialog);
    static bool isAnyOpen();
    static int openCount();
};
