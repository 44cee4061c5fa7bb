#pragma once

#include <QObject>

// The proxy list page's controller: remaining amounts, the product tabs and the connect ring.
class ProxyListConfigController : public QObject
{
    Q_OBJECT
};
