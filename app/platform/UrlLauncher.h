#pragma once

#include <QUrl>

// Opens a web address in the user's default browser.
class UrlLauncher
{
public:
    virtual ~UrlLauncher() = default;

    // Whether the system could be asked to open it.
    virtual bool launch(const QUrl& url) = 0;
};
