/*
 * Asks the service one question and passes the answer on only when the reply succeeded with a
 * string.
 */
#include "NetworkUtil.h"

#include "http/ApiClient.h"
#include "http/ExResponse.h"

QCoro::Task<std::optional<QString>> NetworkUtil::getPublicIp(ApiClient& api)
{
    const ApiResponse response = co_await api.get(QStringLiteral("/client/index/ip"));
    if (!ExResponse::isOk(response) || !response.data->isString())
        co_return std::nullopt;
    co_return response.data->toString();
}
