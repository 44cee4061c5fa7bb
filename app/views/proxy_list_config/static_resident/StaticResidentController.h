#pragma once

#include "model/AccEntity.h"
#include "views/proxy_list_config/PurchasedIpController.h"

#include <QList>
#include <QPair>

#include <functional>

class AccelerateService;

// The static-residential IPs: the list, its filters (with the IP type) and connecting a row.
class StaticResidentController : public PurchasedIpController
{
    Q_OBJECT

public:
    // The IP types in order, from code to label; 0 is the filter's "all".
    static const QList<QPair<int, QString>>& ipTypeMap();

    // `accelerate` is where the connection service is found when a row is connected.
    StaticResidentController(ApiClient& api, std::function<AccelerateService&()> accelerate);

    // The registry's instance (see RegistryLookups.cpp): for the top and tests; lower layers are given it.
    static StaticResidentController& to();

    int ipType() const { return _ipType; }
    void setIpType(int type);

    // "--" for no code, 0 or an unknown one.
    static QString showIpType(std::optional<qint64> code);

    // Connects one row as a static-residential line.
    QCoro::Task<> connect(AccEntity entity);

signals:
    void ipTypeChanged();

protected:
    QueryParams kindQuery() const override;
    void resetFilters() override;

private:
    std::function<AccelerateService&()> accelerate;
    int _ipType = 0;
};
