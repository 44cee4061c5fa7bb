#pragma once

#include "NetnsLab.h"
#include "TestPaths.h"
#include "TestUsers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// pxcore_driver (tests/components/pxcore_driver.cpp) in the client namespace of a NetnsLab: as root,
// where the core captures in-process, or as a user of the test's own (users.member) from a copy of the
// core, its engine program and the driver, the engine installed as scripts/run installs it (root, the
// test's group, mode 0750, CAP_NET_ADMIN) or the same without the capability. Requests are the
// driver's words, one a line; the answers its lines.
namespace testing
{

class CoreDriver
{
public:
    CoreDriver(NetnsLab& lab, QString binDir) : lab(lab), binDir(std::move(binDir)) {}

    ~CoreDriver() { end(); }

    // Starts it with these arguments; withCgroups enters the namespace by nsenter, which keeps the
    // cgroup tree in view (and so not the namespace's own resolver file), and then it starts in the
    // cgroup folder startIn when one is set. The start code, or -1 (why in lastError).
    int start(const QStringList& arguments, bool unprivileged, bool withCapability, bool withCgroups)
    {
        QStringList command{"env", "PXCORE_CAPTURE=on"};
        // The kernel serves its process connector in the initial network namespace only: a socket opened
        // here, inherited through the namespace's door, lets the engine hear of new processes as it would
        // outside a test (it joins the socket to the connector's group with its own privilege).
        int events = -1;
        if (handProcessEvents) {
            events = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR);
            command << "PXCORE_PROC_EVENTS_FD=" + QString::number(events);
        }
        if (unprivileged) {
            const QString folder = unprivilegedCopy(withCapability);
            if (folder.isEmpty())
                return -1;
            command = TestUsers::as(users.member,
                                    command + QStringList{"LD_LIBRARY_PATH=" + folder, folder + "/pxcore_driver"});
            // The helper opens /dev/net/tun with its user's rights. Where the machine's node is root's
            // alone (udev makes it 0666 on desktops), one of udev's mode stands in for it, in a mount
            // namespace of the driver's own.
            if (!(QFileInfo(QStringLiteral("/dev/net/tun")).permissions() & QFile::WriteOther))
                command = QStringList{"unshare", "--mount", "--", "sh", "-c",
                                      "mount -t tmpfs -o mode=0755 tun /dev/net && mknod -m 0666 /dev/net/tun c 10 200 "
                                      "&& exec \"$@\"",
                                      "sh"} +
                          command;
        } else {
            command << binDir + "/pxcore_driver";
        }
        command += arguments;
        if (!withCgroups)
            process = lab.startIn(lab.client, command);
        else if (startIn.isEmpty())
            process = lab.startInNetwork(lab.client, command);
        else
            process = lab.start("sh",
                                QStringList{"-c",
                                            "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"",
                                            startIn,
                                            "nsenter",
                                            "--net=/run/netns/" + lab.client} +
                                    command);
        const QString answer = readLine();
        if (events >= 0)
            close(events);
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
    TestUsers users;
    QString startIn;
    bool handProcessEvents = false;
    QString lastError;

private:
    QString unprivilegedCopy(bool withCapability)
    {
        if (const QString why = users.setUp(); !why.isEmpty()) {
            lastError = why;
            return {};
        }
        const QString top = lab.files.filePath("unprivileged");
        const QString folder = top + "/bin";
        QDir().mkpath(folder);
        for (const QString& made : {lab.files.path(), top, folder})
            chmod(made.toLocal8Bit().constData(), 0755);
        for (const char* name : {"libpxcore.so", "pxcore-engine", "pxcore_driver"}) {
            QFile::remove(folder + "/" + name);
            QFile::copy(binDir + "/" + name, folder + "/" + name);
            chmod((folder + "/" + name).toLocal8Bit().constData(), 0755);
        }
        const QString engine = folder + "/pxcore-engine";
        const bool installed =
            withCapability ? lab.run({"env",
                                      "NETVANE_CAPTURE_GROUP=" + users.group,
                                      "bash",
                                      "-c",
                                      "source \"$0/scripts/common.sh\" && netvane_grant_capture \"$1\"",
                                      testing::sourcePath(""),
                                      top})
                           : lab.run({"chown", "root:" + users.group, engine}) && lab.run({"chmod", "0750", engine});
        if (!installed) {
            lastError = "cannot install pxcore-engine: " + lab.lastError;
            return {};
        }
        return folder;
    }

    NetnsLab& lab;
    QString binDir;
};

} // namespace testing
