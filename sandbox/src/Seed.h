#pragma once

#include "Model.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace sandbox
{

// Reads the seed file. "{origin}" in link texts becomes the API's origin, and IP expiries are given in
// days from now, so one seed stays valid whatever the ports and the date. Every field is checked; the
// first fault is described in `error`.
std::optional<Seed> parseSeed(const QByteArray& json, const QString& origin, QString* error);

} // namespace sandbox
