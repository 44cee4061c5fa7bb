#pragma once

// The service's web pages and the addresses it sends, opened in the browser.

#include <QCoroTask>
#include <QString>

#include <functional>

class UrlLauncher;

// The warning toast when the browser could not be asked to open a page.
inline constexpr const char* pageNotOpened = "无法打开网页，请检查默认浏览器";

// Opens one of the service's web pages in the browser. With a session, the query parameter "token" is
// set to the session token (replaced where present, else added last; the other parameters keep their
// order). Answers whether the browser could be asked to open it; when it could not, a warning toast says so.
QCoro::Task<bool> launchOfficial(QString url);
// What the pages are opened with, each asked at its use: the program's binding sets them.
struct WebPageSources
{
    static inline std::function<UrlLauncher&()> browser;
    // The session token; empty when signed out.
    static inline std::function<QString()> sessionToken;
};

// The address launchOfficial opens for `url` with the session token `token` (none when empty).
QString withToken(const QString& url, const QString& token);

// Opens an address that came from the service (a carousel link, an update download) as it is, without a
// token, and only when it is an http or https address. Answers whether the browser was asked (a browser
// that cannot be asked is told in a toast, as by launchOfficial).
bool openServiceLink(const QString& url);
