#pragma once

#include <QString>

class DateUtil
{
public:
    // "hh:mm:ss" from whole seconds, each part at least two digits; hours are not capped.
    static QString formatTimeWithSecond(qint64 seconds);
};
