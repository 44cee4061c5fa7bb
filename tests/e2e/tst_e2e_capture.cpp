// The whole product through its real window with the machine really captured: the test makes a network
// of its own (tests/support/NetnsLab.h), runs the sandbox on the router, and runs itself again inside
// the client namespace, where it signs in, builds a dynamic line, presses "一键连接" and checks that an
// ordinary program's connection (and datagram) by name reaches the web host through the sandbox's gateway, and that
// after the ring disconnects nothing of the capture is left.
#include "MainWindow.h"
#include "NetnsLab.h"
#include "PluginHost.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "SandboxProcess.h"
#include "TestPaths.h"
#include "WindowDriver.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "platform/UrlLauncher.h"
#include "platform/VersionInfo.h"
#include "views/dialog/MessageDialog.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/process_proxy/ProcessProxyView.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentCard.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace
{

constexpr int skipped = 77;

// What an ordinary program in this namespace gets from the web host: "peer <address>", or empty.
QString fetch(const QString& host)
{
    QProcess curl;
    curl.start("curl", {"-s", "--max-time", "5", QStringLiteral("http://%1/").arg(host)});
    curl.waitForFinished(10000);
    return QString::fromUtf8(curl.readAllStandardOutput()).trimmed();
}

// What the web host's UDP port 7000 answers a datagram of an ordinary program: "peer <address>", or empty.
QString exchangeDatagram(const QString& host)
{
    QProcess socat;
    socat.start("sh", {"-c", QStringLiteral("printf 'x\\n' | socat -T3 - UDP:%1:7000").arg(host)});
    socat.waitForFinished(10000);
    const QString answer = QString::fromUtf8(socat.readAllStandardOutput());
    return answer.mid(answer.indexOf("peer ")).trimmed();
}

// curl run by the listed shell a second after it started.
QString fetchFromListed(const QString& shell, const QString& host)
{
    QProcess listed;
    listed.start(shell, {"-c", QStringLiteral("sleep 1; curl -s --max-time 5 http://%1/").arg(host)});
    listed.waitForFinished(10000);
    return QString::fromUtf8(listed.readAllStandardOutput()).trimmed();
}

QString ruleset()
{
    QProcess nft;
    nft.start("nft", {"list", "ruleset"});
    nft.waitForFinished(10000);
    return QString::fromUtf8(nft.readAllStandardOutput()).remove(QRegularExpression("counter packets \\d+ bytes \\d+"));
}

} // namespace

class TestCapturedLine : public testing::WindowDriver
{
    Q_OBJECT

public:
    TestCapturedLine(QString origin, QString caFile, quint16 gatewayPort)
        : origin(std::move(origin)), caFile(std::move(caFile)), gatewayPort(gatewayPort)
    {
    }

private:
    QString origin;
    QString caFile;
    quint16 gatewayPort;
    QTemporaryDir folder;

private slots:
    void initTestCase()
    {
        auto host = std::make_unique<netvane::host::PluginHost>();
        host->loadPlugins(testing::pluginDir());
        testing::setUpProgram(folder.path(), origin, caFile, std::move(host));
        ServiceRegistry& registry = ServiceRegistry::instance();
        DeploymentSettings& settings = registry.find<DeploymentSettings>();
        settings.gatewayHost = QStringLiteral("192.0.2.1");
        settings.gatewayPort = gatewayPort;
        // The service's own host goes around the line, as the service's names do in a real deployment.
        settings.bypassApiHost = settings.bypassTestApiHost = settings.bypassWebHost = QStringLiteral("192.0.2.1");
        openWindow();
    }

    void cleanupTestCase()
    {
        closeWindow();
    }

    void oneClickCarriesTheMachineThroughTheLine()
    {
        const QString before = ruleset();
        QCOMPARE(fetch("203.0.113.2"), QString("peer 192.0.2.2"));
        signIn();

        auto* card = root->findChild<DynamicResidentCard*>();
        choose(card->countryDropDown(), "美国");
        QTest::mouseClick(card->connectButton(), Qt::LeftButton);
        QVERIFY(atRest(ConnectState::connected));
        QVERIFY(ruleset().contains("netvane_capture"));

        // An unconfigured program, by name: the web host sees the sandbox's gateway (the router).
        QCOMPARE(fetch("proxied.test"), QString("peer 203.0.113.1"));
        QCOMPARE(fetch("203.0.113.2"), QString("peer 203.0.113.1"));
        // Its datagrams too, by address and by name, and the answers come back (the line carries UDP inside
        // its TCP connection to the gateway).
        QCOMPARE(exchangeDatagram("203.0.113.2"), QString("peer 203.0.113.1"));
        QCOMPARE(exchangeDatagram("proxied.test"), QString("peer 203.0.113.1"));
        // The program's own requests to the service still work while connected (its host goes direct).
        QCOMPARE(testing::waitFor(DynamicResidentController::to().getTodayUsedFlow()), std::optional<bool>(true));
        QCOMPARE(AccelerateService::to().connectState(), ConnectState::connected);

        QTest::mouseClick(find<AccProgress>("accProgress0"), Qt::LeftButton);
        QVERIFY(atRest(ConnectState::disconnected));
        QCOMPARE(ruleset(), before);
        QCOMPARE(fetch("203.0.113.2"), QString("peer 192.0.2.2"));
        QCOMPARE(exchangeDatagram("203.0.113.2"), QString("peer 192.0.2.2"));
    }

    // Only the listed programs: a copy of sh under a name of its own is listed, and curl started from
    // it a moment later goes through the line with it; curl started alone does not.
    void listedProgramsOnlyGoThroughTheLine()
    {
        const QString listed = folder.filePath("listedsh");
        QVERIFY(QFile::copy(QStandardPaths::findExecutable("sh"), listed));
        QVERIFY(QFile::setPermissions(listed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString before = ruleset();

        chooseListedApplicationsOnly();
        auto* page = root->findChild<ProcessProxyView*>();
        QVERIFY(dropFiles({listed}));
        QTRY_COMPARE_WITH_TIMEOUT(page->tiles().size(), 1, 5000);

        QTest::mouseClick(find<QWidget>("tabProxyList"), Qt::LeftButton);
        QTest::mouseClick(root->findChild<DynamicResidentCard*>()->connectButton(), Qt::LeftButton);
        QVERIFY(atRest(ConnectState::connected));
        // A listed program started after the start counts within a second.
        QCOMPARE(fetchFromListed(listed, "203.0.113.2"), QString("peer 203.0.113.1"));
        QCOMPARE(fetchFromListed(listed, "proxied.test"), QString("peer 203.0.113.1"));
        QCOMPARE(fetch("203.0.113.2"), QString("peer 192.0.2.2"));

        QTest::mouseClick(find<AccProgress>("accProgress0"), Qt::LeftButton);
        QVERIFY(atRest(ConnectState::disconnected));
        QTRY_COMPARE(ruleset(), before);
        QCOMPARE(fetchFromListed(listed, "203.0.113.2"), QString("peer 192.0.2.2"));
    }
};

int main(int argc, char** argv)
{
    if (argc >= 5 && QByteArray(argv[1]) == "--inside") {
        QApplication app(argc, argv);
        TestCapturedLine test(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                              static_cast<quint16>(QByteArray(argv[4]).toUInt()));
        char* arguments[] = {argv[0]};
        return QTest::qExec(&test, 1, arguments);
    }

    QCoreApplication app(argc, argv);
    testing::NetnsLab lab;
    const QString why = lab.setUp();
    if (!why.isEmpty()) {
        qWarning("%s", qPrintable(why));
        return lab.unavailable ? skipped : 1;
    }
    // The web host answers datagrams too, with the address it sees.
    lab.startIn(lab.web, {"socat", "UDP-LISTEN:7000,fork,reuseaddr", "EXEC:" + lab.files.filePath("peer.sh")});
    testing::SandboxProcess sandbox(testing::sandboxProgram(), {"ip", "netns", "exec", lab.router}, {"--listen", "192.0.2.1"});
    if (!sandbox.start()) {
        qWarning("the sandbox did not start:\n%s", qPrintable(sandbox.output().join('\n')));
        return 1;
    }
    QProcess inside;
    inside.setProcessChannelMode(QProcess::ForwardedChannels);
    // Started exactly as scripts/run starts the program, so that what holds here holds there (listed
    // programs need the cgroup tree, which "ip netns exec" hides).
    inside.start(testing::sourcePath("scripts/in-namespace"),
                 {lab.client,
                  "env",
                  "PXCORE_CAPTURE=on",
                  QCoreApplication::applicationFilePath(),
                  "--inside",
                  sandbox.apiOrigin,
                  sandbox.caFile,
                  QString::number(sandbox.gatewayPort)});
    inside.waitForFinished(240000);
    return inside.exitStatus() == QProcess::NormalExit ? inside.exitCode() : 1;
}

#include "tst_e2e_capture.moc"
