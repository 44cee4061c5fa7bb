// The program's real window on Windows (under Wine: the windows platform plug-in on a display of its own)
// against the native build's sandbox on loopback, with the real plug-ins and ffi.dll beside this test as
// beside the program: sign in through the dialog, the account shown, a dynamic line built. Connecting fails
// honestly: the Windows core has no virtual adapter yet and refuses a start that needs one.
#include "ProgramFixture.h"
#include "WindowDriver.h"
#include "service/AccelerateService.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentCard.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"

#include <QApplication>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

class TestWindowsWindow : public testing::WindowDriver
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> folder;

    // Why a request to the sandbox fails its TLS handshake with the CA trusted as ApiClient trusts it;
    // empty when the handshake succeeds.
    static QString tlsRefusal(const QString& origin, const QString& caFile)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(origin + "/client/version/latest"));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
        request.setSslConfiguration(tls);
        QNetworkReply* reply = network.get(request);
        QSignalSpy(reply, &QNetworkReply::finished).wait(20000);
        reply->deleteLater();
        return reply->error() == QNetworkReply::SslHandshakeFailedError ? reply->errorString() : QString();
    }

private slots:
    void init()
    {
        const QString origin = qEnvironmentVariable("NETVANE_TEST_SANDBOX_API");
        if (origin.isEmpty())
            QSKIP("no sandbox (run through under_wine.sh --sandbox, as ctest does)");
        const QString ca = qEnvironmentVariable("NETVANE_TEST_SANDBOX_CA");
        if (const QString refused = tlsRefusal(origin, ca); !refused.isEmpty())
            QSKIP(qPrintable("this system's TLS (Schannel) does not accept the sandbox's certificate with its CA "
                             "trusted (under_wine.sh --trust) and added as the program adds it: " +
                             refused));
        folder = std::make_unique<QTemporaryDir>();
        auto host = std::make_unique<netvane::host::PluginHost>();
        host->loadPlugins(QCoreApplication::applicationDirPath() + QStringLiteral("/plugins"));
        testing::setUpProgram(folder->path(), origin, ca, std::move(host));
        DeploymentSettings& settings = ServiceRegistry::instance().find<DeploymentSettings>();
        settings.gatewayHost = QStringLiteral("127.0.0.1");
        settings.gatewayPort = static_cast<quint16>(qEnvironmentVariableIntValue("NETVANE_TEST_SANDBOX_GATEWAY"));
        openWindow();
    }

    void cleanup()
    {
        if (window)
            closeWindow();
    }

    void signInBuildALineAndConnectFailsHonestly()
    {
        signIn();
        QCOMPARE(find<QLabel>("accountText")->text(), QString("13800138000"));

        auto* card = root->findChild<DynamicResidentCard*>();
        choose(card->countryDropDown(), "美国");
        choose(card->regionDropDown(), "New York");
        choose(card->cityDropDown(), "New York");
        choose(card->packageTypeDropDown(), "长效动态套餐");
        QCOMPARE(DynamicResidentController::to().city().value_or(QString()), QString("New York"));

        QTest::mouseClick(card->connectButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QWidget*>("warnToast"), 20000);
        const QList<QLabel*> texts = window->findChild<QWidget*>("warnToast")->findChildren<QLabel*>();
        QVERIFY(std::any_of(texts.begin(), texts.end(), [](QLabel* label) { return label->text() == "连接失败"; }));
        QVERIFY(atRest(ConnectState::disconnected));
        QTRY_COMPARE(card->connectButton()->text(), QString("一键连接"));
    }
};

QTEST_MAIN(TestWindowsWindow)
#include "tst_windows_window.moc"
