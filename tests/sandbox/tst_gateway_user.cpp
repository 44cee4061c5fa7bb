/*
 * Checks how a gateway user name is split into a customer and optional segments for place,
 * session, time and tl. Each row gives a name, whether it is valid and the expected fields;
 * parses() runs the parser on the name, writes the result as one line of text and compares the
 * two. The rows together pin down that keys count only in their fixed order.
 */
#include "GatewayUser.h"

#include <QTest>

using sandbox::parseGatewayUser;

class TestGatewayUser : public QObject
{
    Q_OBJECT

private slots:
    void parses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        // The fields, each "-" when absent: customer country region city session time tl.
        QTest::addColumn<QString>("fields");

        QTest::newRow("customer only") << "customer-user01" << true << "user01 - - - - - -";
        QTest::newRow("all segments")
            << "customer-user01-country-US-region-California-city-LosAngeles-session-mk3vd82wr-time-10-tl-2" << true
            << "user01 US California LosAngeles mk3vd82wr 10 2";
        // A region may hold dashes: its value runs on until the next key in order, here "-city-".
        QTest::newRow("region with a dash") << "customer-u-country-DE-region-Baden-Wurttemberg-city-Stuttgart" << true
                                            << "u DE Baden-Wurttemberg Stuttgart - - -";
        QTest::newRow("long-term, no place") << "customer-user01-tl-2" << true << "user01 - - - - - 2";
        QTest::newRow("no customer") << "country-US" << false << "";
        QTest::newRow("empty customer") << "customer--country-US" << false << "";
        QTest::newRow("empty value at the end") << "customer-user01-country-" << false << "";
        QTest::newRow("bare key") << "customer" << false << "";
        // Out of order, "country" after "region" is no longer a key: it becomes part of the region's value.
        QTest::newRow("wrong order") << "customer-user01-region-NewYork-country-US" << true
                                     << "user01 - NewYork-country-US - - - -";
        // A key counts once, so after the first tl the rest of the name, "2-tl-2", is its value.
        QTest::newRow("repeated key") << "customer-user01-tl-2-tl-2" << true << "user01 - - - - - 2-tl-2";
    }

    void parses()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QFETCH(QString, fields);
        const auto user = parseGatewayUser(name.toStdString());
        QCOMPARE(user.has_value(), valid);
        // An invalid name has no fields to compare, so the empty third column of those rows is
        // never read.
        if (!user)
            return;
        // An absent field shows as "-", which keeps every position filled and the joined text
        // unambiguous.
        const auto show = [](const std::optional<std::string>& value) {
            return value ? QString::fromStdString(*value) : QStringLiteral("-");
        };
        const QStringList actual{QString::fromStdString(user->customer), show(user->country), show(user->region),
                                 show(user->city), show(user->session), show(user->time), show(user->tl)};
        QCOMPARE(actual.join(' '), fields);
    }
};

QTEST_GUILESS_MAIN(TestGatewayUser)
#include "tst_gateway_user.moc"
