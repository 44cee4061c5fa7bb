#include "ErrorHandler.h"

#include "ApiClient.h"
#include "utils/ToastLoadingUtil.h"
#include "utils/log.h"

void ErrorHandler::handle(const std::optional<QString>& message)
{
    log().error(QStringLiteral("HTTP response message: ") + message.value_or(QString()));
    if (!message && !apiClient().takeNetworkToast())
        return;
    ToastLoadingUtil::showWarnToast(message.value_or(QString::fromUtf8(networkFailure)));
}
