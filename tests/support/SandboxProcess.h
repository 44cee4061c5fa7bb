#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QCoreApplication>

// Runs the netvane-sandbox program on ports the system picks, with its data folder in a temporary
// directory, and reads the addresses it prints. Its output lines are kept (the SMS codes appear there).
namespace testing
{

class SandboxProcess
{
public:
    // launcher runs it elsewhere (for instance {"ip", "netns", "exec", NAME}); options are added to its own.
    explicit SandboxProcess(const QString& program, const QStringList& launcher = {}, const QStringList& options = {})
    {
        const QStringList arguments = QStringList{"--data", dataDir.path(), "--free-ports"} + options;
        process.setProgram(launcher.isEmpty() ? program : launcher.first());
        process.setArguments(launcher.isEmpty() ? arguments : launcher.mid(1) + QStringList{program} + arguments);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    }

    ~SandboxProcess()
    {
        process.kill();
        process.waitForFinished(5000);
    }

    // Starts it and waits until it says it is ready.
    bool start(int timeoutMs = 20000)
    {
        process.start();
        if (!process.waitForStarted(timeoutMs))
            return false;
        QDeadlineTimer deadline(timeoutMs);
        while (!ready && process.state() == QProcess::Running && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        return ready;
    }

    // Output lines so far, and the last SMS code printed for a phone.
    const QStringList& output() const { return lines; }
    QString printedCode(const QString& phone) const
    {
        QString code;
        const QString prefix = "SMS to " + phone + ": ";
        for (const QString& line : lines) {
            if (line.startsWith(prefix))
                code = line.mid(prefix.size());
        }
        return code;
    }

    QString apiOrigin;
    QString controlOrigin;
    quint16 gatewayPort = 0;
    QString caFile;
    QHash<qint64, quint16> ipPorts; // by cbiId
    QTemporaryDir dataDir;

private:
    void readLines()
    {
        static const QRegularExpression address(R"(^\s+(API|Control|Gateway|CA|IP (\d+))\s+(\S+)$)");
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            lines.append(line);
            const QRegularExpressionMatch match = address.match("  " + line);
            if (line == "Ready.")
                ready = true;
            if (!match.hasMatch())
                continue;
            const QString what = match.captured(1);
            const QString value = match.captured(3);
            if (what == "API")
                apiOrigin = value;
            else if (what == "Control")
                controlOrigin = value;
            else if (what == "Gateway")
                gatewayPort = static_cast<quint16>(value.section(':', -1).toUInt());
            else if (what == "CA")
                caFile = value;
            else
                ipPorts.insert(match.captured(2).toLongLong(), static_cast<quint16>(value.section(':', -1).toUInt()));
        }
    }

    QProcess process;
    QStringList lines;
    bool ready = false;
};

} // namespace testing
