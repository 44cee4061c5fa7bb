#pragma once

#include "NetnsLab.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>

// pxcore_driver (tests/components/pxcore_driver.cpp) in the client namespace of a NetnsLab: as root,
// where the core captures in-process, or as "nobody" from a copy of the core, its engine program and
// the driver, the engine with the file capabilities given (none: empty). Requests are the driver's
// words, one a line; the answers its lines.
namespace testing
{

class CoreDriver
{
public:
    CoreDriver(NetnsLab& lab, QString binDir) : lab(lab), binDir(std::move(binDir)) {}

    ~CoreDriver() { end(); }

    // Starts it with these arguments; withCgroups enters the namespace by nsenter, which keeps the
    // cgroup tree in view (and so not the namespace's own resolver file). The start code, or -1.
    int start(const QStringList& arguments, bool asNobody, const QString& capabilities, bool withCgroups)
    {
        QStringList command{"env", "PXCORE_CAPTURE=on"};
        if (asNobody) {
            const QString folder = unprivilegedCopy(capabilities);
            if (folder.isEmpty())
                return -1;
            command = QStringList{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"} + command +
                      QStringList{"LD_LIBRARY_PATH=" + folder, folder + "/pxcore_driver"};
        } else {
            command << binDir + "/pxcore_driver";
        }
        command += arguments;
        process = withCgroups ? lab.startInNetwork(lab.client, command) : lab.startIn(lab.client, command);
        const QString answer = readLine();
        return answer.startsWith("started ") ? answer.mid(8).toInt() : -1;
    }

    QString readLine(int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!process->canReadLine() && !deadline.hasExpired())
            process->waitForReadyRead(100);
        return QString::fromUtf8(process->readLine()).trimmed();
    }

    QString ask(const QString& request)
    {
        process->write(request.toUtf8() + "\n");
        return readLine();
    }

    // Closes its input, which stops the core, and waits for it to end.
    void end()
    {
        if (!process)
            return;
        process->closeWriteChannel();
        process->waitForFinished(10000);
        process = nullptr;
    }

    // The pxcore-engine helper the driver started (when it runs without the privilege), or 0.
    pid_t helperPid()
    {
        const QString found =
            lab.inNs(lab.client, {"pgrep", "-P", QString::number(process->processId()), "-x", "pxcore-engine"});
        return static_cast<pid_t>(found.trimmed().toInt());
    }

    QProcess* process = nullptr;

private:
    QString unprivilegedCopy(const QString& capabilities)
    {
        const QString folder = lab.files.filePath("unprivileged");
        QDir().mkpath(folder);
        chmod(lab.files.path().toLocal8Bit().constData(), 0755);
        chmod(folder.toLocal8Bit().constData(), 0755);
        for (const char* name : {"libpxcore.so", "pxcore-engine", "pxcore_driver"}) {
            QFile::remove(folder + "/" + name);
            QFile::copy(binDir + "/" + name, folder + "/" + name);
            chmod((folder + "/" + name).toLocal8Bit().constData(), 0755);
        }
        if (!capabilities.isEmpty() && !lab.run({"setcap", capabilities, folder + "/pxcore-engine"}))
            return {};
        return folder;
    }

    NetnsLab& lab;
    QString binDir;
};

} // namespace testing
