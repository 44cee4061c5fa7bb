/*
 * Builds page addresses by appending fixed paths to one origin.
 */
#include "ApiUri.h"

QString ApiUri::baseUrl()
{
    // Fixed by the first call, even when it is empty because no source was installed yet; a later
    // install() changes nothing.
    static const QString origin = originSource ? originSource().toString(QUrl::StripTrailingSlash) : QString();
    return origin;
}

QString ApiUri::buy()
{
    return baseUrl() + QStringLiteral("/zh-CN/packageOrder");
}

QString ApiUri::extract()
{
    return baseUrl() + QStringLiteral("/zh-CN/extractApi");
}

QString ApiUri::certificate()
{
    return baseUrl() + QStringLiteral("/zh-CN/personal/realName");
}

QString ApiUri::agreement()
{
    return baseUrl() + QStringLiteral("/agreeMent");
}
