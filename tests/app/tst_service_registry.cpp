/*
 * Checks how the registry creates, starts, shares and destroys services. The small types below
 * write their construction, start and destruction into one event list, and the tests compare that
 * list, or plain counters, with the order they expect. The registry is one object for the whole
 * process, so init() empties it, the list and the counter before each test. The last test runs the
 * program's real binding against that same registry.
 */
#include "GlobalBinding.h"
#include "PluginHost.h"
#include "binding/ServiceRegistry.h"
#include "service/AccelerateService.h"
#include "service/UserService.h"
#include "views/home/HomeController.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/proxy_list_config/ProxyListConfigController.h"
#include "views/proxy_list_config/data_center/DataCenterController.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"

#include <QTest>

#include <vector>

namespace
{
std::vector<QString> events;

struct Counted
{
    // Static, so it can be read before any object exists: 0 right after put() shows that the
    // factory has not run yet.
    static inline int constructed = 0;
    Counted()
    {
        ++constructed;
        events.push_back(QStringLiteral("construct Counted"));
    }
    ~Counted() { events.push_back(QStringLiteral("destroy Counted")); }
    void onInit()
    {
        ++started;
        events.push_back(QStringLiteral("start Counted"));
    }
    int started = 0;
};

// Looks up Counted in its start step: the other service exists before this one is started.
struct NeedsCounted
{
    NeedsCounted() { events.push_back(QStringLiteral("construct NeedsCounted")); }
    ~NeedsCounted() { events.push_back(QStringLiteral("destroy NeedsCounted")); }
    // find() has to hand out Counted already started, so this reads 1. A value of -1 would mean
    // that this start step never ran.
    void onInit() { seen = ServiceRegistry::instance().find<Counted>().started; }
    int seen = -1;
};

// Has no onInit(), so the registry must also take types without a start step.
struct NoStartStep
{
    int value = 7;
};
} // namespace

class TestServiceRegistry : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Must come before events.clear(): services left by the previous test are destroyed here,
        // and their destructors still write to the list.
        ServiceRegistry::instance().reset();
        events.clear();
        Counted::constructed = 0;
    }

    void createdAtFirstLookupStartedOnceAndShared()
    {
        auto& registry = ServiceRegistry::instance();
        QVERIFY(registry.put<Counted>([] { return std::make_unique<Counted>(); }));
        QCOMPARE(Counted::constructed, 0);
        QVERIFY(!registry.isCreated<Counted>());

        Counted& first = registry.find<Counted>();
        Counted& second = registry.find<Counted>();
        QCOMPARE(&first, &second);
        QCOMPARE(Counted::constructed, 1);
        QCOMPARE(first.started, 1);
        QCOMPARE(events, (std::vector<QString>{"construct Counted", "start Counted"}));
    }

    void firstRegistrationWinsSoTestsCanPutFakes()
    {
        auto& registry = ServiceRegistry::instance();
        QVERIFY(registry.put<NoStartStep>([] {
            auto fake = std::make_unique<NoStartStep>();
            fake->value = 42;
            return fake;
        }));
        // The second factory is refused and put() returns false, so the value stays 42 and not the
        // default 7.
        QVERIFY(!registry.put<NoStartStep>([] { return std::make_unique<NoStartStep>(); }));
        QCOMPARE(registry.find<NoStartStep>().value, 42);
        QVERIFY(!registry.putInstance(std::make_unique<NoStartStep>()));
    }

    void startStepMayLookUpOthersAndResetDestroysNewestFirst()
    {
        auto& registry = ServiceRegistry::instance();
        registry.put<Counted>([] { return std::make_unique<Counted>(); });
        registry.put<NeedsCounted>([] { return std::make_unique<NeedsCounted>(); });
        QCOMPARE(registry.find<NeedsCounted>().seen, 1);

        // NeedsCounted was constructed first, since Counted is made only inside its start step. A
        // plain reverse of construction would destroy Counted first and leave NeedsCounted holding
        // on to a service that is gone.
        registry.reset();
        QCOMPARE(events.back(), QStringLiteral("destroy Counted"));
        QCOMPARE(events.at(events.size() - 2), QStringLiteral("destroy NeedsCounted"));
        QVERIFY(!registry.isRegistered<Counted>());
    }

    void putInstanceCountsAsCreated()
    {
        auto& registry = ServiceRegistry::instance();
        auto object = std::make_unique<Counted>();
        // Taken before the move, because object is null afterwards.
        Counted* raw = object.get();
        QVERIFY(registry.putInstance(std::move(object)));
        QVERIFY(registry.isCreated<Counted>());
        QCOMPARE(&registry.find<Counted>(), raw);
        // An object put in ready-made is handed out as it is: its onInit() is not run, so started
        // stays 0.
        QCOMPARE(raw->started, 0);
    }

    void bindingRegistersTheEightInOrderAndCreatesNone()
    {
        auto& registry = ServiceRegistry::instance();
        GlobalBinding::dependencies(registry);
        const std::vector<std::type_index> expected{
            typeid(UserService),
            typeid(AccelerateService),
            typeid(HomeController),
            typeid(ProxyListConfigController),
            typeid(DynamicResidentController),
            typeid(StaticResidentController),
            typeid(DataCenterController),
            typeid(ProcessProxyController),
        };
        QVERIFY(registry.registered() == expected);
        QVERIFY(registry.created().empty());

        // The connection service talks to the plug-in host as it starts.
        registry.putInstance(std::make_unique<netvane::host::PluginHost>());
        AccelerateService& service = registry.find<AccelerateService>();
        QCOMPARE(&registry.find<AccelerateService>(), &service);
        // The two are the plug-in host put in above and the service just looked up; none of the
        // other seven bindings was created on the way.
        QCOMPARE(registry.created().size(), size_t{2});
    }
};

QTEST_GUILESS_MAIN(TestServiceRegistry)
#include "tst_service_registry.moc"
