// The fake-IP pool: an address keeps its name while programs may still use it, so that nobody can
// make a name they cached lead to a host that someone else named.
#include "FakeIpPool.h"

#include <QTest>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

using namespace pxcore;
using namespace std::chrono_literals;

namespace
{

constexpr uint32_t usable = FakeIpPool::size - 2; // the network's first and last addresses are left out

// Every address of the pool given, to the names "n<i>" at the time given; the addresses in order.
std::vector<uint32_t> fill(FakeIpPool& pool, FakeIpPool::Clock::time_point at)
{
    std::vector<uint32_t> addresses;
    for (uint32_t i = 0; i < usable; ++i) {
        const auto address = pool.addressFor("n" + std::to_string(i), at);
        if (!address)
            break;
        addresses.push_back(*address);
    }
    return addresses;
}

} // namespace

class TestFakeIpPool : public QObject
{
    Q_OBJECT

    const FakeIpPool::Clock::time_point start = FakeIpPool::Clock::now();

private slots:
    void aNameKeepsItsAddress()
    {
        FakeIpPool pool;
        const auto first = pool.addressFor("example.test", start);
        QVERIFY(first && FakeIpPool::contains(*first));
        QCOMPARE(pool.addressFor("example.test", start + 1h), first);
        QVERIFY(pool.addressFor("other.test", start) != first);
        QCOMPARE(pool.nameFor(*first), std::optional<std::string>("example.test"));
    }

    // A full pool answers a new name with nothing rather than take an address in use; once an
    // address went unused for the hold time it is given anew, the least recently used first.
    void aFullPoolTakesBackOnlyAddressesLeftUnused()
    {
        FakeIpPool pool;
        const auto given = fill(pool, start);
        QCOMPARE(given.size(), size_t{usable});
        QVERIFY(!pool.addressFor("attacker.test", start + 1s));
        QVERIFY(!pool.addressFor("attacker.test", start + FakeIpPool::holdFor - 1s));
        QCOMPARE(pool.nameFor(given[0]), std::optional<std::string>("n0"));

        // "n0" was asked for again: "n1" is now the least recently used.
        QCOMPARE(pool.addressFor("n0", start + 5min), given[0]);
        QCOMPARE(pool.addressFor("late.test", start + FakeIpPool::holdFor + 1s), given[1]);
        QCOMPARE(pool.nameFor(given[1]), std::optional<std::string>("late.test"));
        QCOMPARE(pool.addressFor("n0", start + FakeIpPool::holdFor + 1s), given[0]);
    }

    // An address with a connection open is never given away, however long ago it was resolved;
    // its hold time runs again from the connection's end.
    void anAddressWithAConnectionKeepsItsName()
    {
        FakeIpPool pool;
        const auto held = fill(pool, start).at(0);
        QCOMPARE(pool.opened(held), std::optional<std::string>("n0"));
        const auto next = pool.addressFor("new.test", start + 1h);
        QVERIFY(next && next != held);
        QCOMPARE(pool.nameFor(held), std::optional<std::string>("n0"));

        pool.closed(held, start + 2h);
        QVERIFY(pool.addressFor("n1", start + 2h)); // asked again: held anew
        for (uint32_t i = 2; i < usable; ++i)
            QVERIFY(pool.addressFor("later" + std::to_string(i), start + 2h + 1s)); // every other address
        QVERIFY(!pool.addressFor("one.more", start + 2h + FakeIpPool::holdFor - 1s));
        QCOMPARE(pool.nameFor(held), std::optional<std::string>("n0"));
        QVERIFY(pool.addressFor("one.more", start + 2h + FakeIpPool::holdFor + 1s));
        QVERIFY(pool.nameFor(held) != std::optional<std::string>("n0"));
    }

#if defined(__linux__)
    // A pool in a later process goes on where the one before stopped, and never gives an address of
    // the range that an earlier one gave out (its names are unknown here), not even once its own are
    // all given: then it gives only its own again, after their hold time.
    void aLaterProcessNeverGivesAnEarlierOnesAddresses()
    {
        const int memory = memfd_create("pxcore-fake-ips", MFD_CLOEXEC);
        QVERIFY(memory >= 0 && ftruncate(memory, sizeof(uint32_t)) == 0);
        const int elsewhere = memfd_create("other", MFD_CLOEXEC);
        QVERIFY(!FakeIpPool().keepPlaceIn(elsewhere));

        FakeIpPool first;
        QVERIFY(first.keepPlaceIn(memory));
        const auto a = first.addressFor("a.test", start);
        const auto b = first.addressFor("b.test", start);

        FakeIpPool second;
        QVERIFY(second.keepPlaceIn(memory));
        const auto c = second.addressFor("a.test", start);
        QVERIFY(a && b && c && *c > *b);
        QCOMPARE(second.nameFor(*a), std::nullopt);
        uint32_t given = 1;
        while (second.addressFor("n" + std::to_string(given), start))
            ++given;
        QCOMPARE(given, usable - 2); // all but the first's two
        const auto reused = second.addressFor("later.test", start + FakeIpPool::holdFor + 2s);
        QVERIFY(reused && *reused != *a && *reused != *b);

        FakeIpPool third; // every address was given out before it
        QVERIFY(third.keepPlaceIn(memory));
        QVERIFY(!third.addressFor("x.test", start + 1h));
        close(elsewhere);
        close(memory);
    }
#endif
};

QTEST_GUILESS_MAIN(TestFakeIpPool)
#include "tst_fake_ip_pool.moc"
