#pragma once

#include <QString>

// The service's web pages, under the web-site origin of the deployment settings.
class ApiUri
{
public:
    static QString baseUrl();
    static QString buy();
    static QString extract();
    static QString certificate();
    static QString agreement();
};
