#pragma once

#include "base/Outcome.h"

#include <QJsonObject>
#include <QString>

// One application of the per-application list: the executable to proxy and the picture shown for it.
struct ApplicationModel
{
    QString appName;  // the executable's file name with every ".exe" removed
    QString iconPath; // the icon folder, the separator, appName, "_icon.png"
    QString lnkPath;  // the shortcut it was added from; empty when added from the executable
    QString realPath; // the executable

    // The four members "appName", "iconPath", "lnkPath" and "realPath" must all be texts.
    static Outcome<ApplicationModel> initModel(const QJsonObject& json);
    // Exactly those four members, in that order.
    static QJsonObject getJsonWithModel(const ApplicationModel& model);

    friend bool operator==(const ApplicationModel&, const ApplicationModel&) = default;
};
