/*
 * Splits seconds by division and remainder: 3725 gives 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60
 * = 5, so "01:02:05".
 */
#include "DateUtil.h"

QString DateUtil::formatTimeWithSecond(qint64 seconds)
{
    const auto two = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return two(seconds / 3600) + QLatin1Char(':') + two(seconds / 60 % 60) + QLatin1Char(':') + two(seconds % 60);
}
