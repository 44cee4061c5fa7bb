// The configuration's TUN line: the device name goes into the capture's rule set and to the kernel,
// so only a sound one is taken.
#include "Tun.h"

#include <QTest>

// Gives whole configuration lines to pxcore::TunLine::parse and checks which are taken, with one
// table row for each rule on name, addresses, netmask or MTU. A refused line must come back
// without a value and with an error text, a taken one with a value and no error.
class TestTunLine : public QObject
{
    Q_OBJECT

private slots:
    void takesOnlySoundLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("taken");
        QTest::newRow("as the program writes it") << "netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400" << true;
        // Blanks around a field are trimmed, while one inside the name is refused below. 65535 is
        // the largest MTU taken.
        QTest::newRow("blanks around fields") << " netvane , 10.0.0.1 ,255.255.255.0, 10.0.0.2 , 65535" << true;
        // Linux keeps an interface name in 16 bytes including the final NUL, so 15 characters are
        // the most. 576 is the smallest MTU taken.
        QTest::newRow("15 characters") << "abcdefghijklmno,10.0.0.1,255.0.0.0,10.0.0.2,576" << true;
        QTest::newRow("16 characters") << "abcdefghijklmnop,10.0.0.1,255.0.0.0,10.0.0.2,1400" << false;
        QTest::newRow("a quote") << "net\"vane,10.0.0.1,255.255.255.252,10.0.0.2,1400" << false;
        QTest::newRow("a slash") << "net/vane,10.0.0.1,255.255.255.252,10.0.0.2,1400" << false;
        QTest::newRow("a blank inside") << "net vane,10.0.0.1,255.255.255.252,10.0.0.2,1400" << false;
        QTest::newRow("a dot alone") << ".,10.0.0.1,255.255.255.252,10.0.0.2,1400" << false;
        QTest::newRow("no name") << ",10.0.0.1,255.255.255.252,10.0.0.2,1400" << false;
        QTest::newRow("four fields") << "netvane,10.0.0.1,255.255.255.252,10.0.0.2" << false;
        QTest::newRow("six fields") << "netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400,1" << false;
        QTest::newRow("an IPv6 address") << "netvane,fd00::1,255.255.255.252,10.0.0.2,1400" << false;
        QTest::newRow("a gateway that is no address") << "netvane,10.0.0.1,255.255.255.252,gw,1400" << false;
        // The one bits of a netmask must be contiguous from the top; here zeros stand between
        // them.
        QTest::newRow("a netmask with a hole") << "netvane,10.0.0.1,255.0.255.0,10.0.0.2,1400" << false;
        QTest::newRow("a zero netmask") << "netvane,10.0.0.1,0.0.0.0,10.0.0.2,1400" << false;
        QTest::newRow("MTU 575") << "netvane,10.0.0.1,255.255.255.252,10.0.0.2,575" << false;
        QTest::newRow("MTU 65536") << "netvane,10.0.0.1,255.255.255.252,10.0.0.2,65536" << false;
        // The whole field has to be a number, not just its beginning.
        QTest::newRow("MTU with a tail") << "netvane,10.0.0.1,255.255.255.252,10.0.0.2,1400x" << false;
    }

    void takesOnlySoundLines()
    {
        QFETCH(QString, line);
        QFETCH(bool, taken);
        std::string error;
        const auto parsed = pxcore::TunLine::parse(line.toStdString(), error);
        QCOMPARE(parsed.has_value(), taken);
        QCOMPARE(error.empty(), taken);
        // Rows whose line starts with another name, or with a blank, are checked for acceptance
        // only.
        if (parsed && line.startsWith("netvane")) {
            QCOMPARE(parsed->name, std::string("netvane"));
            QCOMPARE(parsed->address, std::string("10.0.0.1"));
            QCOMPARE(parsed->gateway, std::string("10.0.0.2"));
        }
    }
};

QTEST_GUILESS_MAIN(TestTunLine)
#include "tst_tun_line.moc"
