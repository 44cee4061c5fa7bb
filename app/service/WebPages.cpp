/*
 * Sends web pages to the browser by two routes. launchOfficial() first writes the session token
 * into the address through withToken(), while openServiceLink() leaves the address alone but
 * admits only http and https. Both end in launch(), which logs and shows a toast on failure. The
 * functions in WebPageSources must be set before either is called.
 */
#include "WebPages.h"

#include "base/log.h"
#include "platform/UrlLauncher.h"
#include "presenter/ToastLoadingUtil.h"

#include <QUrl>
#include <QUrlQuery>

// With the token "T", "?a=1&token=x&b=2&token=y" becomes "?a=1&token=T&b=2": the first match is
// overwritten in place and later duplicates go.
QString withToken(const QString& url, const QString& token)
{
    if (token.isEmpty())
        return url;
    QUrl address(url);
    QUrlQuery query(address);
    QList<QPair<QString, QString>> items = query.queryItems(QUrl::FullyEncoded);
    const QString encodedToken = QString::fromLatin1(QUrl::toPercentEncoding(token));
    bool replaced = false;
    for (qsizetype i = 0; i < items.size();) {
        if (items[i].first != QLatin1String("token")) {
            ++i;
        } else if (!replaced) {
            items[i++].second = encodedToken;
            replaced = true;
        } else {
            // The index stays put, because the next item has just moved into this place.
            items.removeAt(i);
        }
    }
    if (!replaced)
        items.append({QStringLiteral("token"), encodedToken});
    query.setQueryItems(items);
    address.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return address.toString(QUrl::FullyEncoded);
}

namespace
{
// The system could not be asked to open a page (no browser set up): the user hears of it.
bool launch(const QUrl& address)
{
    if (WebPageSources::browser().launch(address))
        return true;
    // The query is left out of the log, since it can hold the session token.
    log().error(QStringLiteral("no browser opened %1").arg(address.toString(QUrl::RemoveQuery)));
    ToastLoadingUtil::showWarnToast(QString::fromUtf8(pageNotOpened));
    return false;
}
} // namespace

QCoro::Task<bool> launchOfficial(QString url)
{
    const QString address = withToken(url, WebPageSources::sessionToken());
    co_return launch(QUrl(address, QUrl::StrictMode));
}

bool openServiceLink(const QString& url)
{
    const QUrl address(url, QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        log().error(QStringLiteral("not opened: %1 is not an http or https address").arg(url));
        return false;
    }
    return launch(address);
}
