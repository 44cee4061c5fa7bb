#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcNetvane)

// The process-wide log writer: one line per message on Qt's "netvane" logging category. Development
// builds print every level; release builds print nothing through it (Qt's logging rules can still
// switch the category on when someone needs to look).
class Log
{
public:
    void debug(const QString& message) const;
    void info(const QString& message) const;
    void error(const QString& message) const;
};

// `log().info(...)`: the one instance, created at its first use.
Log& log();
