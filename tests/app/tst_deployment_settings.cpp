/*
 * Checks how DeploymentSettings::load merges an ini file over the built-in values. Each case loads
 * from a path in one temporary folder and compares the resulting fields: a missing file leaves the
 * defaults, a usable key replaces its default, and an unusable value is dropped while the load
 * still returns settings. The tests share the folder and the file name, so writeIni has to replace
 * the whole file each time.
 */
#include "DeploymentDefaults.h"
#include "constants/DeploymentSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestDeploymentSettings : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;

    QString writeIni(const QByteArray& content)
    {
        // The file takes the name the settings class itself declares, so a rename there is
        // followed here.
        const QString path = QDir(folder.path()).filePath(QLatin1String(DeploymentSettings::fileName));
        QFile file(path);
        // Truncate matters because the data rows reuse this path: a longer file from an earlier
        // row would otherwise leave its tail behind the new content.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }

private slots:
    void withoutFileTheBuiltInValuesHold()
    {
        // No test writes absent.ini, so this path stays missing whatever order the tests run in.
        const DeploymentSettings settings = DeploymentSettings::load(QDir(folder.path()).filePath("absent.ini"));
        QCOMPARE(settings.origin, QUrl(QStringLiteral(NETVANE_DEFAULT_ORIGIN)));
        QCOMPARE(settings.channelCode, QStringLiteral("0ec819"));
        QCOMPARE(settings.bypassHosts().size(), 3);
        QCOMPARE(settings.gatewayHost, QStringLiteral(NETVANE_DEFAULT_GATEWAY_HOST));
        QCOMPARE(settings.gatewayPort, 31212);
    }

    void fileOverridesWhatItNames()
    {
        const QString path = writeIni("[service]\n"
                                      "origin=https://api.example.net/\n"
                                      "gatewayHost=gw.example.net\n"
                                      "gatewayPort=41212\n"
                                      "bypassApiHost=api.example.net\n"
                                      "bypassTestApiHost=test-api.example.net\n"
                                      "bypassWebHost=www.example.net\n"
                                      "extraCaFile=ca.pem\n");
        const DeploymentSettings settings = DeploymentSettings::load(path);
        // The slash at the end of the file's origin is gone. QUrl treats an empty path and "/" as
        // different, so this comparison would fail if load kept it.
        QCOMPARE(settings.origin, QUrl(QStringLiteral("https://api.example.net")));
        QCOMPARE(settings.gatewayHost, QStringLiteral("gw.example.net"));
        QCOMPARE(settings.gatewayPort, 41212);
        // The order is part of the check: API host, test API host, web host.
        QCOMPARE(settings.bypassHosts(),
                 QStringList({"api.example.net", "test-api.example.net", "www.example.net"}));
        // The file does not name the channel code, so the built-in one stays beside the overridden
        // values.
        QCOMPARE(settings.channelCode, QStringLiteral("0ec819"));
        // A relative certificate path is resolved against the ini file's folder, not the working
        // directory. No ca.pem exists here, so load sets the path without needing the file.
        QCOMPARE(settings.extraCaFile, QDir(folder.path()).filePath(QStringLiteral("ca.pem")));
    }

    void unusableValuesAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("plain http origin") << QByteArray("origin=http://api.example.net");
        QTest::newRow("origin without host") << QByteArray("origin=https://");
        QTest::newRow("empty gateway") << QByteArray("gatewayHost=");
        QTest::newRow("host list in one value") << QByteArray("bypassWebHost=\"a.net,b.net\"");
        // 70000 lies above 65535, the highest TCP port.
        QTest::newRow("port out of range") << QByteArray("gatewayPort=70000");
        QTest::newRow("port not a number") << QByteArray("gatewayPort=31212x");
    }

    void unusableValuesAreIgnored()
    {
        QFETCH(QByteArray, line);
        const DeploymentSettings settings = DeploymentSettings::load(writeIni("[service]\n" + line + "\n"));
        const DeploymentSettings builtIn = DeploymentSettings::builtIn();
        // A row spoils one key but all four values are compared, so a rejected value must not
        // disturb the others either.
        QCOMPARE(settings.origin, builtIn.origin);
        QCOMPARE(settings.gatewayHost, builtIn.gatewayHost);
        QCOMPARE(settings.gatewayPort, builtIn.gatewayPort);
        QCOMPARE(settings.bypassHosts(), builtIn.bypassHosts());
    }
};

QTEST_GUILESS_MAIN(TestDeploymentSettings)
#include "tst_deployment_settings.moc"
