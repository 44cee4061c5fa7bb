// The dynamic-residential line builder: user names, the minutes input, loads and their chains, reset.
#include "FakeServiceProgram.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "SandboxProcess.h"
#include "Socks5Client.h"
#include "TaskWait.h"
#include "base/KeyValueStore.h"
#include "binding/ServiceRegistry.h"
#include "constants/DeploymentSettings.h"
#include "http/ApiClient.h"
#include "model/RegionCity.h"
#include "presenter/ToastLoadingUtil.h"
#include "TestPaths.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using testing::ScriptedAnswer;
using testing::envelope;
using Controller = DynamicResidentController;

// Most cases script JSON answers on the fake server, start a load on the controller, wait for its
// task and then read the controller's lists and choices. The name and minutes tables use the
// setters alone, and one case swaps the fake server for a sandbox process to prove that a built
// name is accepted by a gateway.
class TestDynamicResident : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testing::FakeServiceProgram> program;
    // Points into program and owns nothing, so it may be used between init and cleanup but not
    // after program is reset.
    testing::FakeServer* server = nullptr;

    // Asked for on each use instead of being kept in a field, so no test holds a reference from
    // before its own init.
    Controller& controller() { return Controller::to(); }

private slots:
    // QtTest runs this before each test function and again before each data row, so rows do not
    // inherit scripted answers. If the QVERIFY fails, the test function is skipped and never meets
    // a null server.
    void init()
    {
        program = std::make_unique<testing::FakeServiceProgram>();
        QVERIFY(program->setUp());
        server = &program->server;
    }

    void cleanup() { program.reset(); }

    // The expected names show the fixed order of the parts: account, country, region, city,
    // session with time, then tl. A part without a value is left out together with its key.
    void userNames_data()
    {
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("region");
        QTest::addColumn<QString>("city");
        QTest::addColumn<bool>("sticky");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("name");
        // "-" stands for no choice.
        QTest::newRow("all random, rotating, normal") << "" << "随机" << "随机" << false << 30 << ""
                                                      << "customer-user01";
        // Gives the same name as the row above: no choice at all and an explicit random choice are
        // equivalent.
        QTest::newRow("nothing chosen") << "-" << "-" << "-" << false << 30 << "-" << "customer-user01";
        // "New York" loses its space and becomes region-NewYork, the random city adds nothing, and
        // package code "2" becomes tl-2 at the end.
        QTest::newRow("New York, long-term") << "US" << "New York" << "随机" << false << 30 << "2"
                                             << "customer-user01-country-US-region-NewYork-tl-2";
        // Sticky adds the session and the minutes together. The empty package code adds no tl
        // part.
        QTest::newRow("sticky 10, Los Angeles")
            << "US" << "California" << "Los Angeles" << true << 10 << ""
            << "customer-user01-country-US-region-California-city-LosAngeles-session-mk3vd82wr-time-10";
        QTest::newRow("sticky 3 before tl-2") << "US" << "-" << "-" << true << 3 << "2"
                                              << "customer-user01-country-US-session-mk3vd82wr-time-3-tl-2";
        // Spaces are removed but hyphens stay, even though the hyphen also separates the parts.
        // The 30 minutes do not appear because the line is not sticky.
        QTest::newRow("other characters pass") << "DE" << "Baden-Wurttemberg" << "Bad Cannstatt" << false << 30 << ""
                                               << "customer-user01-country-DE-region-Baden-Wurttemberg-city-BadCannstatt";
    }

    void userNames()
    {
        QFETCH(QString, country);
        QFETCH(QString, region);
        QFETCH(QString, city);
        QFETCH(bool, sticky);
        QFETCH(int, minutes);
        QFETCH(QString, package);
        QFETCH(QString, name);
        Controller& builder = controller();
        // A main account's label carries " (主账号)"; the user name carries the bare authAccount.
        builder.setAccount(Controller::Account{"user01 (主账号)", "user01", "pw"});
        // No list is loaded in this test, so the name must come from the chosen values alone. An
        // empty code makes a Country object that is present but random, which is different input
        // from nullopt.
        builder.setCountry(country == "-" ? std::nullopt : std::optional<Controller::Country>({"x", country}));
        builder.setRegion(region == "-" ? std::nullopt : std::optional<Controller::Region>({region, {}}));
        builder.setCity(city == "-" ? std::nullopt : std::optional<QString>(city));
        builder.setIsSticky(sticky);
        builder.setIpTime(minutes);
        builder.setPackageType(package == "-" ? std::nullopt
                                              : std::optional<Controller::PackageType>({"p", package}));
        QCOMPARE(builder.userName(), name);
    }

    // Minutes are held within 3 to 30: 45 falls to 30, 1 rises to 3 and 12 stays. Text that is
    // empty or not a number gives the lower bound, 3, not the default of 30.
    void minutesInput_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("minutes");
        QTest::newRow("45") << "45" << 30;
        QTest::newRow("1") << "1" << 3;
        QTest::newRow("empty") << "" << 3;
        QTest::newRow("12") << "12" << 12;
        QTest::newRow("abc") << "abc" << 3;
        // Too many digits for an integer is still a number above the bound.
        QTest::newRow("overflowing") << "99999999999999999999" << 30;
        // The size is judged by value and not by the number of digits: this long text is still 12,
        // where a check on length would give 30.
        QTest::newRow("leading zeros") << "0000000000000000000000012" << 12;
    }

    void minutesInput()
    {
        QFETCH(QString, typed);
        QFETCH(int, minutes);
        Controller& builder = controller();
        QCOMPARE(builder.ipTime(), 30);
        builder.setIpTimeInput(typed);
        QCOMPARE(builder.ipTime(), 30); // only when the input loses focus
        // Losing focus is what turns the typed text into minutes.
        builder.ipTimeFocusLost();
        QCOMPARE(builder.ipTime(), minutes);
        // The text is rewritten from the accepted value, so a typed "45" then reads "30" and "abc"
        // reads "3".
        QCOMPARE(builder.ipTimeInput(), QString::number(minutes));
        builder.setIpTime(7);
        QCOMPARE(builder.ipTimeInput(), QString("7")); // the input follows every change
    }

    // The steps build on each other: lists and choices left by one load are the starting point of
    // the next, so their order matters. Scripting a path again replaces its answer for the
    // requests that follow.
    void loadsAndTheirChains()
    {
        server->script("/client/index/used",
                       ScriptedAnswer{200, "application/json",
                                      envelope(QJsonArray{QJsonObject{{"time", 0}, {"traffic", 1572864}}})});
        server->script("/client/region/flowMeal",
                       ScriptedAnswer{200, "application/json",
                                      envelope(QJsonArray{QJsonObject{{"name", "美国"}, {"code", "US"}}})});
        server->script("/client/subAccount/list",
                       ScriptedAnswer{200, "application/json",
                                      envelope(QJsonArray{QJsonObject{{"authAccount", "a1"}, {"authPassword", "p1"},
                                                                      {"mainFlag", true}},
                                                          QJsonObject{{"authAccount", "a2"}, {"authPassword", "p2"},
                                                                      {"mainFlag", false}}})});
        Controller& builder = controller();
        QCOMPARE(testing::waitFor(builder.getViewData()), std::optional<bool>(true));
        // Traffic arrives in bytes and is kept in units of 1048576: 1572864 / 1048576 = 1.5.
        QCOMPARE(builder.flowList(), (QList<Controller::FlowPoint>{{0, 1.5}}));
        // The random entry with an empty code is put in front of what the server sent, so loaded
        // countries start at index 1.
        QCOMPARE(builder.countryList(), (QList<Controller::Country>{{"随机", ""}, {"美国", "US"}}));
        // Loading countries offers them without choosing one, unlike the account and the package
        // type below, which are chosen by the load.
        QVERIFY(!builder.country());
        QCOMPARE(builder.accountList().at(0).label, QString("a1 (主账号)"));
        QCOMPARE(builder.accountList().at(1).label, QString("a2"));
        QCOMPARE(builder.account()->authAccount, QString("a1"));
        QVERIFY(!builder.accountDisabled() && !builder.packageTypeDisabled());
        QCOMPARE(builder.packageType()->label, QStringLiteral("普通动态套餐"));
        // Loading the view sends several requests, so the one of interest is found by its path and
        // not by its position.
        const auto subAccounts = std::find_if(server->received.cbegin(), server->received.cend(),
                                              [](const auto& r) { return r.path == "/client/subAccount/list"; });
        QVERIFY(subAccounts != server->received.cend());
        QCOMPARE(subAccounts->method, QByteArray("GET"));
        // The filter travels as a JSON body although the method is GET, which is why the query
        // must be empty.
        QCOMPARE(subAccounts->body, QByteArray("{\"ipType\":1}"));
        QVERIFY(subAccounts->rawQuery.isEmpty());

        // A country's regions: only the first element is read; a new country clears region and city.
        const QJsonObject us{{"code", "US"}, {"name", "美国"},
                             {"regions", QJsonArray{QJsonObject{{"region", "New York"},
                                                                {"city", QJsonArray{"New York", "Buffalo"}}}}}};
        server->script("/client/region/flowMeal",
                       ScriptedAnswer{200, "application/json", envelope(QJsonArray{us, QJsonObject{{"code", "X"}}})});
        builder.setCountry(Controller::Country{"美国", "US"});
        QCOMPARE(testing::waitFor(builder.getRegions()), std::optional<bool>(true));
        // Regions come from the same path as the country list; the query is what tells the two
        // requests apart. The load has been awaited, so its request is the last one received.
        QCOMPARE(server->received.last().rawQuery, QByteArray("countryCode=US&hasRegion=true"));
        // Two entries: the random one in front and New York from the answer. Index 1 below is
        // therefore New York.
        QCOMPARE(builder.regionList().size(), 2);
        builder.setRegion(builder.regionList().at(1));
        QCOMPARE(testing::waitFor(builder.getCities()), std::optional<bool>(true));
        QCOMPARE(builder.cityList(), (QStringList{"随机", "New York", "Buffalo"}));
        builder.setCity(QString("Buffalo"));
        // The country is unchanged here, yet loading its regions again still drops the chosen
        // region and city and cuts the city list back to the random entry.
        testing::waitFor(builder.getRegions());
        QVERIFY(!builder.region() && !builder.city());
        QCOMPARE(builder.cityList(), QStringList{"随机"});
        builder.setRegion(builder.regionList().at(0)); // the random region
        testing::waitFor(builder.getCities());
        QCOMPARE(builder.cityList(), QStringList{"随机"});

        // A failed country load leaves the list empty, not even "随机".
        server->script("/client/region/flowMeal", ScriptedAnswer{500, "application/json", envelope(QJsonValue::Null)});
        // The failure is reported as a false result of the task. The two countries loaded earlier
        // are removed as well, so old entries do not survive a failed load.
        QCOMPARE(testing::waitFor(builder.getCountries()), std::optional<bool>(false));
        QVERIFY(builder.countryList().isEmpty());
        // An element without its code fails the load the same way.
        server->script("/client/region/flowMeal",
                       ScriptedAnswer{200, "application/json", envelope(QJsonArray{QJsonObject{{"name", "美国"}}})});
        QCOMPARE(testing::waitFor(builder.getCountries()), std::optional<bool>(false));
        QVERIFY(builder.countryList().isEmpty());
        // An empty sub-account list counts as failed and leaves the choice as it was.
        server->script("/client/subAccount/list", ScriptedAnswer{200, "application/json", envelope(QJsonArray{})});
        QCOMPARE(testing::waitFor(builder.getAccounts()), std::optional<bool>(false));
        QVERIFY(builder.accountList().isEmpty());
        // The chosen account can outlive its list: a1 is still set while accountList is empty, so
        // the choice must not be assumed to be found in the list.
        QCOMPARE(builder.account()->authAccount, QString("a1"));
    }

    void resetViewData()
    {
        Controller& builder = controller();
        QVERIFY(builder.isSticky()); // a new controller starts sticky
        // 12 differs from the default, so the later check for 30 shows that the reset really
        // changed it.
        builder.setIpTime(12);
        // Takes effect at once, with no task to wait for and no answer scripted on the server.
        builder.resetViewData();
        // The chart gets 24 points with times 0 to 23 and no traffic, so it has a full axis before
        // anything is loaded.
        QCOMPARE(builder.flowList().size(), 24);
        QCOMPARE(builder.flowList().at(23), (Controller::FlowPoint{23, 0.0}));
        QCOMPARE(builder.countryList(), (QList<Controller::Country>{{"随机", ""}}));
        QCOMPARE(builder.regionList(), (QList<Controller::Region>{{"随机", {}}}));
        QCOMPARE(builder.cityList(), QStringList{"随机"});
        // A reset is not the same as a new controller: sticky starts on but is off after a reset.
        QVERIFY(!builder.isSticky());
        QCOMPARE(builder.ipTime(), 30);
        // Without a loaded account both choices are disabled; the successful load in the test
        // above enables them.
        QVERIFY(builder.accountDisabled() && builder.packageTypeDisabled());
        QVERIFY(!builder.account() && !builder.packageType());
    }

    void theSandboxGatewayAcceptsTheBuiltName()
    {
        // A local object, so it is destroyed on return, before cleanup takes the program down.
        testing::SandboxProcess sandbox(testing::sandboxProgram());
        QVERIFY2(sandbox.start(), qPrintable(sandbox.output().join('\n')));
        // Must come before the login: from here requests go to the sandbox, checked against its
        // own CA file, and no longer to the fake server.
        apiClient().configure(sandbox.apiOrigin, sandbox.caFile, ApiClient::defaultTimeout);
        const auto signedIn = testing::waitFor(apiClient().post("/web/auth/login", JsonFields{{"username", "13800138000"},
                                                                                             {"password", "netvane123"}}),
                                               20000);
        QVERIFY(signedIn && signedIn->data);
        // The token goes straight into the store before the first load, so that the loads below
        // run for the account that signed in.
        ServiceRegistry::instance().find<KeyValueStore>().setString("token", signedIn->data->toObject().value("token").toString());
        Controller& builder = controller();
        QCOMPARE(testing::waitFor(builder.getViewData(), 20000), std::optional<bool>(true));
        // Looked up by code, since the label is display text and the position depends on the
        // server's list.
        const auto us = std::find_if(builder.countryList().cbegin(), builder.countryList().cend(),
                                     [](const Controller::Country& c) { return c.code == "US"; });
        QVERIFY(us != builder.countryList().cend());
        builder.setCountry(*us);
        QCOMPARE(testing::waitFor(builder.getRegions(), 20000), std::optional<bool>(true));
        builder.setRegion(builder.regionList().at(1)); // New York
        QCOMPARE(testing::waitFor(builder.getCities(), 20000), std::optional<bool>(true));
        builder.setCity(builder.cityList().at(1));
        builder.setIsSticky(true); // the session reset at start made it rotating
        // Typing alone changes nothing: without the focus loss on the next line the name would not
        // end up with time-10.
        builder.setIpTimeInput("10");
        builder.ipTimeFocusLost();
        builder.setPackageType(builder.packageTypeList().at(1));
        QCOMPARE(builder.userName(),
                 QString("customer-demo01-country-US-region-NewYork-city-NewYork-session-mk3vd82wr-time-10-tl-2"));
        const auto accepted = testing::socksConnect("127.0.0.1", sandbox.gatewayPort, builder.userName().toUtf8(),
                                                    builder.account()->authPassword.toUtf8(), sandbox.gatewayPort);
        // In SOCKS5 user name and password authentication, status 0 means that the server accepted
        // the credentials.
        QCOMPARE(accepted.auth, 0);
        testing::settle();
    }

    void regionCityJson()
    {
        const QJsonObject withRegions{{"code", "US"}, {"name", "美国"}, {"continent", QJsonValue::Null},
                                      {"regions", QJsonArray{QJsonObject{{"region", "Texas"}, {"city", QJsonValue::Null}}}}};
        const RegionCity parsed = RegionCity::fromJson(withRegions);
        // A null city list is read as an empty list and not as a missing one, so code that walks
        // the cities needs no null case here.
        QCOMPARE(parsed.regions->at(0).city, std::optional<QStringList>(QStringList{}));
        // The round trip is therefore not exact: the null city comes back as an empty array, while
        // the null continent is still written as null.
        QCOMPARE(toJsonObject(parsed.toJson()),
                 (QJsonObject{{"code", "US"}, {"name", "美国"}, {"continent", QJsonValue::Null},
                              {"regions", QJsonArray{QJsonObject{{"region", "Texas"}, {"city", QJsonArray{}}}}}}));
        const RegionCity without = RegionCity::fromJson(QJsonObject{{"code", "FR"}, {"regions", QJsonValue::Null}});
        // Null regions stay absent, unlike a null city list, so callers have to test regions
        // before using it.
        QVERIFY(!without.regions);
        const JsonFields fields = without.toJson();
        // Three fields, against four when regions are present. JsonFields keeps the order in which
        // fields were added, so positions can be checked.
        QCOMPARE(fields.size(), 3);
        QCOMPARE(fields.at(0).first, QString("code"));
        QCOMPARE(fields.at(2).second, QJsonValue(QJsonValue::Null));
    }
};

QTEST_GUILESS_MAIN(TestDynamicResident)
#include "tst_dynamic_resident.moc"
