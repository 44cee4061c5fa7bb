/*
 * Converts application entries between JSON and the struct, with one key array serving both
 * directions.
 */
#include "ApplicationModel.h"

namespace
{
// The order matters: positions here are the indices of the values read below, which fill the
// struct's members by position.
constexpr const char* keys[] = {"appName", "iconPath", "lnkPath", "realPath"};
}

Outcome<ApplicationModel> ApplicationModel::initModel(const QJsonObject& json)
{
    QString values[4];
    for (int index = 0; index < 4; ++index) {
        const QJsonValue value = json.value(QLatin1String(keys[index]));
        // The first key that is missing, null or not a text ends the read and is named in the
        // failure. An empty text passes, as lnkPath needs.
        if (!value.isString())
            return Outcome<ApplicationModel>::failure(
                QStringLiteral("application entry without the text \"%1\"").arg(QLatin1String(keys[index])));
        values[index] = value.toString();
    }
    return Outcome<ApplicationModel>::success({values[0], values[1], values[2], values[3]});
}

QJsonObject ApplicationModel::getJsonWithModel(const ApplicationModel& model)
{
    // QJsonObject writes its members sorted by name, which is this order.
    return QJsonObject{{QLatin1String(keys[0]), model.appName},
                       {QLatin1String(keys[1]), model.iconPath},
                       {QLatin1String(keys[2]), model.lnkPath},
                       {QLatin1String(keys[3]), model.realPath}};
}
