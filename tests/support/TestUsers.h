#pragma once

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

// Local users of a test's own, made with useradd and removed with userdel, and a group of its own that
// stands for the group allowed to start pxcore-engine (scripts/common.sh takes its name from
// NETVANE_CAPTURE_GROUP): `member` is in it, `stranger` is not. Needs root. They are removed when the
// test program ends, passed or failed; what a killed test program left is removed by the next one's
// set-up (the names carry the pid of the program that made them).
namespace testing
{

class TestUsers
{
public:
    TestUsers()
        : group(QStringLiteral("nvg%1").arg(getpid())), member(QStringLiteral("nvm%1").arg(getpid())),
          stranger(QStringLiteral("nvs%1").arg(getpid()))
    {
    }

    ~TestUsers()
    {
        if (!made)
            return;
        for (const QString& user : {member, stranger})
            run({"userdel", "--force", user});
        run({"groupdel", group});
    }

    // Empty once the users are there (made at the first call), else why not.
    QString setUp()
    {
        if (made)
            return {};
        made = true;
        removeLeftovers();
        if (!run({"groupadd", group}))
            return "groupadd: " + lastError;
        for (const QString& user : {member, stranger}) {
            QStringList command{
                "useradd", "--no-create-home", "--no-user-group", "--gid", "nogroup", "--shell", "/usr/sbin/nologin"};
            if (user == member)
                command << "--groups" << group;
            if (!run(command << user))
                return "useradd: " + lastError;
        }
        return {};
    }

    static uid_t uidOf(const QString& user)
    {
        const passwd* entry = getpwnam(user.toLocal8Bit().constData());
        return entry ? entry->pw_uid : static_cast<uid_t>(-1);
    }

    // A command run as the user, with the groups the system gives it. setpriv keeps root's capabilities
    // until it starts a program, so it starts env, which starts the command as the user alone.
    static QStringList as(const QString& user, const QStringList& command)
    {
        return QStringList{"setpriv", "--reuid=" + user, "--regid=nogroup", "--init-groups", "env"} + command;
    }

    bool run(const QStringList& command)
    {
        QProcess process;
        process.start(command.first(), command.mid(1));
        process.waitForFinished(10000);
        lastError = QString::fromUtf8(process.readAllStandardError()).trimmed();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // Users and groups named as this class names them whose test program no longer runs.
    void removeLeftovers()
    {
        static const QRegularExpression ours(QStringLiteral("^nv[gms]([0-9]+)$"));
        auto stale = [](const char* name) {
            const QRegularExpressionMatch match = ours.match(QString::fromLocal8Bit(name));
            return match.hasMatch() && !QDir(QStringLiteral("/proc/") + match.captured(1)).exists();
        };
        QStringList users;
        QStringList groups;
        setpwent();
        while (const passwd* entry = getpwent())
            if (stale(entry->pw_name))
                users << QString::fromLocal8Bit(entry->pw_name);
        endpwent();
        setgrent();
        while (const struct group* entry = getgrent())
            if (stale(entry->gr_name))
                groups << QString::fromLocal8Bit(entry->gr_name);
        endgrent();
        for (const QString& user : users)
            run({"userdel", "--force", user});
        for (const QString& name : groups)
            run({"groupdel", name});
    }

    const QString group;
    const QString member;
    const QString stranger;
    QString lastError;

private:
    bool made = false;
};

} // namespace testing
