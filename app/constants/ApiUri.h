#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// The service's web pages, under the web-site origin of the deployment settings.
class ApiUri
{
public:
    // Where the web-site origin is read (once, at the first use): the program's binding sets it to the
    // deployment settings' origin.
    static void install(std::function<QUrl()> source) { originSource = std::move(source); }

    static QString baseUrl();
    static QString buy();
    static QString extract();
    static QString certificate();
    static QString agreement();

private:
    static inline std::function<QUrl()> originSource;
};
