#pragma once

#include <QObject>

// The per-application proxy page's controller: the proxy type and the application list.
class ProcessProxyController : public QObject
{
    Q_OBJECT
};
