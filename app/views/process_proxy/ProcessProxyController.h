#pragma once

#include <QObject>

// The per-application proxy page's controller: the proxy type and the application list.
class ProcessProxyController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool proxyAll READ proxyAll NOTIFY proxyAllChanged)

public:
    static constexpr auto proxyTypeKey = "proxy_type";

    static ProcessProxyController& to();

    // Reads the stored proxy type before anything else, so a connection that creates the controller
    // sees it.
    void onInit();

    // True: the whole machine; false: only the listed applications.
    bool proxyAll() const { return _proxyAll; }
    // Sets the type and stores it.
    void setProxyType(bool all);

signals:
    void proxyAllChanged();

private:
    void setProxyAll(bool all);

    bool _proxyAll = true;
};
