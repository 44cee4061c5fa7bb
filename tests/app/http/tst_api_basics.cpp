/*
 * Checks query encoding, the success rule for a response, the page addresses built on the
 * configured origin, and the toast texts for failures, all without a window or a server. The first
 * two are plain value checks. The other two share the process-wide ServiceRegistry: each resets
 * it, puts in its own instance before calling into GlobalBinding, and resets it again at the end,
 * so the order of those steps matters.
 */
#include "GlobalBinding.h"
#include "Recorders.h"
#include "binding/ServiceRegistry.h"
#include "constants/ApiUri.h"
#include "constants/DeploymentSettings.h"
#include "http/ErrorHandler.h"
#include "http/ExResponse.h"
#include "http/QueryEncoding.h"
#include "presenter/ToastLoadingUtil.h"

#include <QJsonObject>
#include <QTest>

using testing::RecordingToasts;

class TestApiBasics : public QObject
{
    Q_OBJECT

private slots:
    void queryKeepsOrderAndEncodesLikeAForm()
    {
        // An empty QueryValue gives the bare name ("region"), while an empty text keeps the equals
        // sign ("ip="). A space becomes "+", so a real "+" must become %2B; é is two UTF-8 bytes
        // and gives %C3%A9. "~" is escaped, but "*-._" stay as they are.
        const QueryParams params{
            {QStringLiteral("mealIpType"), qint64{2}},
            {QStringLiteral("country"), QStringLiteral("United States")},
            {QStringLiteral("hasRegion"), true},
            {QStringLiteral("region"), QueryValue{}},
            {QStringLiteral("ip"), QString()},
            {QStringLiteral("name"), QStringLiteral("a&b=c+d/é~*-._")},
            {QStringLiteral("flag"), false},
        };
        QCOMPARE(encodeQuery(params), QStringLiteral("mealIpType=2&country=United+States&hasRegion=true&region&ip="
                                                     "&name=a%26b%3Dc%2Bd%2F%C3%A9%7E*-._&flag=false"));
        QCOMPARE(encodeQuery({}), QString());
    }

    void isOk_data()
    {
        QTest::addColumn<bool>("hasData");
        QTest::addColumn<QString>("message");
        // Separates a missing message from an empty one; without it the first two rows would be
        // the same case.
        QTest::addColumn<bool>("messageGiven");
        QTest::addColumn<bool>("ok");
        QTest::newRow("data, no message") << true << QString() << false << true;
        QTest::newRow("data, empty message") << true << QString() << true << true;
        QTest::newRow("data and a message") << true << QStringLiteral("余额不足") << true << false;
        QTest::newRow("no data") << false << QString() << false << false;
    }

    void isOk()
    {
        QFETCH(bool, hasData);
        QFETCH(QString, message);
        QFETCH(bool, messageGiven);
        QFETCH(bool, ok);
        ApiResponse response;
        // JSON null is used on purpose: isOk() asks whether data is present, not what it holds.
        if (hasData)
            response.data = QJsonValue(QJsonValue::Null);
        if (messageGiven)
            response.message = message;
        QCOMPARE(ExResponse::isOk(response), ok);
    }

    void pagesHangOffTheOrigin()
    {
        auto& registry = ServiceRegistry::instance();
        registry.reset();
        DeploymentSettings settings = DeploymentSettings::builtIn();
        settings.origin = QUrl(QStringLiteral("https://www.example.net"));
        registry.putInstance(std::make_unique<DeploymentSettings>(settings));
        GlobalBinding::facilities();
        QCOMPARE(ApiUri::baseUrl(), QStringLiteral("https://www.example.net"));
        QCOMPARE(ApiUri::buy(), QStringLiteral("https://www.example.net/zh-CN/packageOrder"));
        QCOMPARE(ApiUri::extract(), QStringLiteral("https://www.example.net/zh-CN/extractApi"));
        QCOMPARE(ApiUri::certificate(), QStringLiteral("https://www.example.net/zh-CN/personal/realName"));
        QCOMPARE(ApiUri::agreement(), QStringLiteral("https://www.example.net/agreeMent"));
        registry.reset();
    }

    void errorHandlerShowsTheMessageOrTheNetworkText()
    {
        auto& registry = ServiceRegistry::instance();
        registry.reset();
        auto toasts = std::make_unique<RecordingToasts>();
        // Taken before the move, because the unique_ptr is empty afterwards. The recorder now
        // belongs to the registry, so the comparison has to come before the closing reset().
        RecordingToasts* recorded = toasts.get();
        registry.putInstance<ToastPresenter>(std::move(toasts));
        GlobalBinding::httpContext(registry); // the program's: failures go to the warning toast
        ErrorHandler::handle(QStringLiteral("账号或密码错误"));
        ErrorHandler::handle(std::nullopt);
        QCOMPARE(recorded->warnings, QStringList({QStringLiteral("账号或密码错误"), QStringLiteral("网络不给力，请稍后重试")}));
        registry.reset();
    }
};

QTEST_GUILESS_MAIN(TestApiBasics)
#include "tst_api_basics.moc"
