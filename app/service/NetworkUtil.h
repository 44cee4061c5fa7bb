#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

class ApiClient;

class NetworkUtil
{
public:
    // The machine's public IP as the service sees it; absent when the request fails.
    static QCoro::Task<std::optional<QString>> getPublicIp(ApiClient& api);
};
