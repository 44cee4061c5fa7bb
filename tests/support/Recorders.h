/*
 * Replaces the program's toasts, dialogs, login window and browser with objects that only note
 * each call. Entries are appended in call order and nothing here clears them, so a test reads the
 * public fields after the action it checks.
 */
#pragma once

#include "platform/UrlLauncher.h"
#include "presenter/DialogUtil.h"
#include "presenter/LoginPresenter.h"
#include "presenter/ToastLoadingUtil.h"

#include <QList>
#include <QStringList>
#include <QUrl>

// Recording fakes of the UI interfaces: what the program would have shown or opened.
namespace testing
{

struct RecordingToasts : ToastPresenter
{
    QStringList warnings;
    QStringList plain;
    void showWarn(const QString& message) override { warnings << message; }
    void showPlain(const QString& message) override { plain << message; }
};

struct RecordingDialogs : DialogPresenter
{
    struct Shown
    {
        QString message;
        DialogOptions options;
    };
    QList<Shown> shown;
    int closed = 0;
    // Entries stay after closeTop(), which only raises a counter: two dialogs shown and one closed
    // leave two entries and closed at 1.
    void show(const QString& message, const DialogOptions& options) override { shown.append({message, options}); }
    void closeTop() override { ++closed; }
    struct Update
    {
        QString notes;
        bool forced;
        QString url;
    };
    QList<Update> updates;
    void showUpdate(const QString& notes, bool forced, const QString& url) override
    {
        updates.append({notes, forced, url});
    }
    QStringList messages() const
    {
        QStringList texts;
        for (const Shown& dialog : shown)
            texts << dialog.message;
        return texts;
    }
};

struct RecordingLogin : LoginPresenter
{
    QList<bool> opened; // closeOnOutsideClick of each opening
    void showLogin(bool closeOnOutsideClick) override { opened << closeOnOutsideClick; }
};

struct RecordingBrowser : UrlLauncher
{
    QStringList opened;
    bool answer = true; // false: as when no browser can be opened
    bool launch(const QUrl& url) override
    {
        // Stored in encoded form, so a space in the address reads %20 here. The address is noted
        // even when answer is false.
        opened << url.toString(QUrl::FullyEncoded);
        return answer;
    }
};

} // namespace testing
