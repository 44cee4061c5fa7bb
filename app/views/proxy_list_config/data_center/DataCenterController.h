#pragma once

#include "views/proxy_list_config/PurchasedIpController.h"

// The data-center IPs: loaded only when the connection service asks, cleared with the others.
class DataCenterController : public PurchasedIpController
{
    Q_OBJECT

public:
    using PurchasedIpController::PurchasedIpController;

    // The registry's instance (see RegistryLookups.cpp): for the top and tests; lower layers are given it.
    static DataCenterController& to();

protected:
    QueryParams kindQuery() const override { return {{QStringLiteral("mealIpType"), qint64(3)}}; }
};
