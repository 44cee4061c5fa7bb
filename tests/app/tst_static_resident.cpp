// The bought IPs: their record, the list queries of both kinds, the country entries, the IP type labels,
// and the static card (filters, table, row buttons, the empty line).
#include "FakeServiceProgram.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "TaskWait.h"
#include "binding/ServiceRegistry.h"
#include "platform/UrlLauncher.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/AccelerateService.h"
#include "views/proxy_list_config/data_center/DataCenterController.h"
#include "views/proxy_list_config/static_resident/StaticResidentCard.h"
#include "views/proxy_list_config/static_resident/StaticResidentController.h"
#include "widget/AppButton.h"
#include "widget/AppDropDownButton.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using testing::ScriptedAnswer;
using testing::envelope;
using Card = StaticResidentCard;

namespace
{
QJsonObject ipRow(int n, const QString& place, const QString& country, int type)
{
    return QJsonObject{{"account", QString("st%1").arg(n)},
                       {"addressStr", place},
                       {"country", country},
                       {"region", QJsonValue::Null},
                       {"cbiId", 1000 + n},
                       {"ip", QString("127.0.0.%1").arg(n)},
                       {"password", QString("pw%1").arg(n)},
                       {"port", 40000 + n},
                       {"type", type}};
}

// The same address, port, account and password as ipRow(n), with the place and the id left empty.
// Two calls with the same n give equal lines.
AccEntity line(int n)
{
    return AccEntity{QString("127.0.0.%1").arg(n), 40000 + n, QString("st%1").arg(n), QString("pw%1").arg(n), {}, {}};
}

} // namespace

// QTest keeps the values of a data table by their meta type, so the types used as columns below
// have to be declared first.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<AccEntity>)
Q_DECLARE_METATYPE(Card::RowAction)

class TestStaticResident : public QObject
{
    Q_OBJECT

private:
    // Owns the fake server and is built anew for each test. server points into it and is valid
    // only from init() to cleanup(); browser points to an object that the registry owns.
    std::unique_ptr<testing::FakeServiceProgram> program;
    testing::FakeServer* server = nullptr;
    testing::RecordingBrowser* browser = nullptr;

    StaticResidentController& statics() { return StaticResidentController::to(); }

    // Searches from the newest request back, so other requests sent in between do not matter. The
    // text "(none)" equals no expected query, so a request that was never sent shows up as a plain
    // mismatch.
    QByteArray lastListQuery() const
    {
        for (auto r = server->received.crbegin(); r != server->received.crend(); ++r) {
            if (r->path == "/client/purchasedIp/list")
                return r->rawQuery;
        }
        return "(none)";
    }

    // Sets the answer for the list path. Static and data center lists both ask there and differ
    // only in their query, so this serves both.
    void scriptRows(const QJsonArray& rows)
    {
        server->script("/client/purchasedIp/list", ScriptedAnswer{200, "application/json", envelope(rows)});
    }

private slots:
    void init()
    {
        program = std::make_unique<testing::FakeServiceProgram>();
        QVERIFY(program->setUp());
        server = &program->server;
        ServiceRegistry& registry = ServiceRegistry::instance();
        auto browserFake = std::make_unique<testing::RecordingBrowser>();
        // Kept before the move, which leaves browserFake empty. The fake has to be the first
        // UrlLauncher registered: a later one would be refused, and browser would point to a
        // deleted object.
        browser = browserFake.get();
        registry.putInstance<UrlLauncher>(std::move(browserFake));
    }

    void cleanup() { program.reset(); }

    void ipDataJson()
    {
        // Mixes the ways a field can be unusable: type is null, cbiId has the wrong JSON type, and
        // others such as password are missing. Each becomes an empty optional, not 0 or an empty
        // text.
        const IpData parsed = IpData::fromJson(QJsonObject{{"ip", "1.2.3.4"}, {"port", 8000}, {"type", QJsonValue::Null},
                                                           {"cbiId", "12"}, {"account", "a"}});
        QCOMPARE(parsed.ip, std::optional<QString>("1.2.3.4"));
        QCOMPARE(parsed.port, std::optional<qint64>(8000));
        QVERIFY(!parsed.type);
        QVERIFY(!parsed.cbiId); // a number as text is not a number
        // The fields come as a list of pairs because their order counts, and a QJsonObject would
        // sort its keys. Absent fields are written as null and not left out, so there are eleven
        // keys whatever was read; port is at index 9.
        const JsonFields fields = parsed.toJson();
        QStringList keys;
        for (const auto& [key, value] : fields)
            keys.append(key);
        QCOMPARE(keys, (QStringList{"account", "addressStr", "addressStrEnglish", "addressStrTraditional", "country",
                                    "region", "cbiId", "ip", "password", "port", "type"}));
        QCOMPARE(fields.at(0).second, QJsonValue("a"));
        QCOMPARE(fields.at(1).second, QJsonValue(QJsonValue::Null));
        QCOMPARE(fields.at(9).second, QJsonValue(8000));
        // Null reads back as absent, so writing and reading again gives an equal record.
        QCOMPARE(IpData::fromJson(toJsonObject(fields)), parsed);
    }

    void listQueries_data()
    {
        QTest::addColumn<bool>("dataCenter");
        QTest::addColumn<int>("ipType");
        QTest::addColumn<bool>("withCountry");
        QTest::addColumn<QString>("searchIp");
        QTest::addColumn<QByteArray>("query");
        // A key without "=" stands for a value that is not set, and "ip=" for an empty text. Type
        // 0 means no type filter, so mealIpType is left out altogether.
        QTest::newRow("all types, no filter") << false << 0 << false << "" << QByteArray("country&region&ip=");
        QTest::newRow("双ISP, place and address") << false << 6 << true << "127.0" << QByteArray("mealIpType=6&country=US&region=NY&ip=127.0");
        QTest::newRow("Hosting") << false << 4 << false << "" << QByteArray("mealIpType=4&country&region&ip=");
        // The data center list has its type fixed at 3, so the ipType column is not used in its
        // rows.
        QTest::newRow("data center") << true << 0 << false << "" << QByteArray("mealIpType=3&country&region&ip=");
        QTest::newRow("data center, place") << true << 0 << true << "9" << QByteArray("mealIpType=3&country=US&region=NY&ip=9");
    }

    void listQueries()
    {
        QFETCH(bool, dataCenter);
        QFETCH(int, ipType);
        QFETCH(bool, withCountry);
        QFETCH(QString, searchIp);
        QFETCH(QByteArray, query);
        // The casts are needed because the two controllers are different classes, and the
        // conditional operator needs one common type for both branches.
        PurchasedIpController& list = dataCenter ? static_cast<PurchasedIpController&>(DataCenterController::to())
                                                 : static_cast<PurchasedIpController&>(statics());
        if (!dataCenter)
            statics().setIpType(ipType);
        if (withCountry)
            list.setCountry(CountryEntry{"美国/纽约", QString("US"), QString("NY")});
        list.setSearchIp(searchIp);
        scriptRows(QJsonArray{ipRow(2, "美国/纽约", "US", 4)});
        // The setters above only store the filters; getTable() sends them. The answer is scripted
        // before the call so that it is ready when the request arrives.
        QCOMPARE(testing::waitFor(list.getTable()), std::optional<bool>(true));
        QCOMPARE(lastListQuery(), query);
        QCOMPARE(list.ipList().size(), 1);
    }

    void ipTypeLabels_data()
    {
        QTest::addColumn<std::optional<qint64>>("code");
        QTest::addColumn<QString>("label");
        // A missing code, 0 and an unknown code such as 9 all show "--", so a type added by the
        // service later does not break the table.
        QTest::newRow("absent") << std::optional<qint64>() << "--";
        QTest::newRow("0") << std::optional<qint64>(0) << "--";
        QTest::newRow("4") << std::optional<qint64>(4) << "Hosting";
        QTest::newRow("5") << std::optional<qint64>(5) << "ISP";
        QTest::newRow("6") << std::optional<qint64>(6) << "双ISP";
        QTest::newRow("9") << std::optional<qint64>(9) << "--";
    }

    void ipTypeLabels()
    {
        QFETCH(std::optional<qint64>, code);
        QFETCH(QString, label);
        QCOMPARE(StaticResidentController::showIpType(code), label);
    }

    void countriesAndLoads()
    {
        // Twenty rows from three places, the places interleaved: three entries in first-row order.
        const QStringList places{"日本/东京", "美国/纽约", "日本/东京", "英国/英格兰"};
        QJsonArray rows;
        for (int n = 0; n < 20; ++n)
            rows.append(ipRow(n + 2, places[n % 4], places[n % 4].left(2), 5));
        scriptRows(rows);
        QCOMPARE(testing::waitFor(statics().getViewData()), std::optional<bool>(true));
        QCOMPARE(statics().ipList().size(), 20);
        QList<QString> listed;
        for (const CountryEntry& entry : statics().countryList())
            listed.append(entry.addressStr);
        QCOMPARE(listed, (QList<QString>{"日本/东京", "美国/纽约", "英国/英格兰"}));

        // A filtered query keeps the entries; a failed one keeps the rows, and getViewData reports it.
        statics().setCountry(statics().countryList().at(1));
        scriptRows(QJsonArray{ipRow(3, "美国/纽约", "美国", 5)});
        QCOMPARE(testing::waitFor(statics().getTable()), std::optional<bool>(true));
        QCOMPARE(statics().ipList().size(), 1);
        QCOMPARE(statics().countryList().size(), 3);
        QVERIFY(statics().country());
        server->script("/client/purchasedIp/list", ScriptedAnswer{500, "application/json", envelope(QJsonValue::Null)});
        QCOMPARE(testing::waitFor(statics().getViewData()), std::optional<bool>(false));
        QCOMPARE(statics().ipList().size(), 1);
        QCOMPARE(statics().countryList().size(), 3);

        // The type is set first so that the reset has something to undo; the country is still
        // chosen from above. The reset takes effect at once, so there is no task to wait for.
        statics().setIpType(6);
        statics().resetViewData();
        QVERIFY(statics().ipList().isEmpty() && statics().countryList().isEmpty());
        QVERIFY(!statics().country());
        QCOMPARE(statics().ipType(), 0);
        QVERIFY(statics().searchIp().isEmpty());
    }

    void rowAction_data()
    {
        QTest::addColumn<std::optional<AccEntity>>("row");
        QTest::addColumn<std::optional<AccEntity>>("current");
        QTest::addColumn<ConnectState>("state");
        QTest::addColumn<Card::RowAction>("action");
        QTest::addColumn<QString>("text");
        const auto a = std::optional<AccEntity>(line(2));
        const auto b = std::optional<AccEntity>(line(3));
        // Differs from line(2) only in the place and the id, so "current, connected" shows that
        // the two are left out of the comparison.
        AccEntity sameLine = line(2);
        sameLine.addressStr = "elsewhere";
        sameLine.cbiId = 99; // the place and the id take no part in being the same line
        QTest::newRow("current, connecting") << a << a << ConnectState::connecting << Card::RowAction::connecting << "连接中...";
        QTest::newRow("current, closing") << a << a << ConnectState::closing << Card::RowAction::closing << "断开中...";
        QTest::newRow("current, connected") << a << std::optional<AccEntity>(sameLine) << ConnectState::connected
                                            << Card::RowAction::disconnect << "断开连接";
        // After a failure the line is still the current one, so its button offers to disconnect,
        // not to connect again.
        QTest::newRow("current, failed") << a << a << ConnectState::failed << Card::RowAction::disconnect << "断开连接";
        // The state belongs to the current line. Here the row is another line, so it offers to
        // connect although something is connected.
        QTest::newRow("another connected") << b << a << ConnectState::connected << Card::RowAction::connect << "连接代理";
        QTest::newRow("nothing current") << a << std::optional<AccEntity>() << ConnectState::disconnected
                                         << Card::RowAction::connect << "连接代理";
        // A row without an entity cannot be connected to, whatever the state is. It keeps the text
        // of the connect button, so only the action tells the two apart.
        QTest::newRow("incomplete row") << std::optional<AccEntity>() << a << ConnectState::connected
                                        << Card::RowAction::unavailable << "连接代理";
    }

    void rowAction()
    {
        QFETCH(std::optional<AccEntity>, row);
        QFETCH(std::optional<AccEntity>, current);
        QFETCH(ConnectState, state);
        QFETCH(Card::RowAction, action);
        QFETCH(QString, text);
        // Both functions are static and get everything as arguments, so the choice of button can
        // be tested without a card or a connection.
        QCOMPARE(Card::rowActionFor(row, current, state), action);
        QCOMPARE(Card::rowActionText(action), text);
    }

    void incompleteRows()
    {
        IpData whole = IpData::fromJson(ipRow(2, "美国/纽约", "US", 4));
        QCOMPARE(Card::rowTexts(whole), (QStringList{"127.0.0.2:40002", "st2 | pw2", "美国/纽约"}));
        const std::optional<AccEntity> entity = Card::rowEntity(whole);
        QVERIFY(entity);
        QCOMPARE(entity->host, QString("127.0.0.2"));
        QCOMPARE(entity->port, 40002);
        QCOMPARE(entity->cbiId, std::optional<qint64>(1002));
        QCOMPARE(entity->addressStr, QString("美国/纽约"));

        IpData noPassword = whole;
        // One missing part blanks its whole cell: without the password the second text is "--" and
        // not "st2 |". The entity is empty too, which rowActionFor() turns into the unavailable
        // button.
        noPassword.password.reset();
        noPassword.addressStr.reset();
        QCOMPARE(Card::rowTexts(noPassword), (QStringList{"127.0.0.2:40002", "--", "--"}));
        QVERIFY(!Card::rowEntity(noPassword));
        IpData noPort = whole;
        // Without a port the address cell shows "--" even though the IP itself is known.
        noPort.port.reset();
        QCOMPARE(Card::rowTexts(noPort).first(), QString("--"));
        QVERIFY(!Card::rowEntity(noPort));
    }

    // One long scenario in which each block starts from the rows, entries and filters that the
    // block before it left, so the order matters. The test changes the controller and then reads
    // the card without telling it to refresh: the card has to follow the controller by itself.
    void cardFiltersAndTable()
    {
        StaticResidentController& lines = StaticResidentController::to();
        Card card(lines, AccelerateService::to());
        card.resize(1040, 480);
        card.show();
        // Nothing loaded: the empty line, the hint in the country box, "全部" for the type.
        QVERIFY(card.emptyLine() && card.emptyLine()->isVisible());
        QCOMPARE(card.rowCount(), 0);
        QVERIFY(card.countryDropDown()->showsHint());
        QCOMPARE(card.countryDropDown()->faceText(), QString("搜索国家/地区"));
        QCOMPARE(card.ipTypeDropDown()->faceText(), QString("全部"));
        QCOMPARE(card.ipTypeDropDown()->menuWidth(), 110);

        scriptRows(QJsonArray{ipRow(2, "美国/纽约", "US", 4), ipRow(3, "日本/东京", "JP", 6)});
        QCOMPARE(testing::waitFor(statics().getViewData()), std::optional<bool>(true));
        QCOMPARE(card.rowCount(), 2);
        QVERIFY(!card.emptyLine());
        const QList<QLabel*> cells = card.row(1)->findChildren<QLabel*>();
        // The four labels are the address, the credentials, the place and the type. The first can
        // be selected for copying, the type cannot.
        QCOMPARE(cells.size(), 4);
        QCOMPARE(cells[0]->text(), QString("127.0.0.3:40003"));
        QVERIFY(cells[0]->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(cells[3]->text(), QString("双ISP"));
        QVERIFY(!(cells[3]->textInteractionFlags() & Qt::TextSelectableByMouse));
        QCOMPARE(card.rowButton(0)->text(), QString("连接代理"));
        QCOMPARE(card.countryDropDown()->entryCount(), 2);

        // Credentials and places that look like markup are shown, and copied, exactly as sent.
        QJsonObject marked = ipRow(4, "x&lt;y", "US", 4);
        marked["password"] = "Pa55<b>word";
        scriptRows(QJsonArray{marked});
        QCOMPARE(testing::waitFor(statics().getTable()), std::optional<bool>(true));
        const QList<QLabel*> markedCells = card.row(0)->findChildren<QLabel*>();
        QCOMPARE(markedCells[1]->text(), QString("st4 | Pa55<b>word"));
        QCOMPARE(markedCells[2]->text(), QString("x&lt;y"));
        // With Qt's automatic format, "<b>" would be taken for a tag and vanish from the cell. The
        // selection below checks the same for the text that the user copies.
        for (QLabel* cell : markedCells)
            QCOMPARE(cell->textFormat(), Qt::PlainText);
        markedCells[1]->setSelection(0, markedCells[1]->text().size());
        QCOMPARE(markedCells[1]->selectedText(), QString("st4 | Pa55<b>word"));
        scriptRows(QJsonArray{ipRow(2, "美国/纽约", "US", 4), ipRow(3, "日本/东京", "JP", 6)});
        // getTable() replaces the rows but not the country entries, so the two places from the
        // first load are still there for the next steps.
        QCOMPARE(testing::waitFor(statics().getTable()), std::optional<bool>(true));

        // Typed text is the IP filter; choosing a type and pressing "查询" sends them and keeps the places.
        QTest::keyClicks(card.ipInput(), "127.0.0");
        QCOMPARE(statics().searchIp(), QString("127.0.0"));
        // Index 1 is Tokyo, from the second row of the first load. The face of the box changes
        // without any click on it.
        statics().setCountry(statics().countryList().at(1));
        QCOMPARE(card.countryDropDown()->faceText(), QString("日本/东京"));
        QVERIFY(!card.countryDropDown()->showsHint());
        statics().setIpType(6);
        QCOMPARE(card.ipTypeDropDown()->faceText(), QString("双ISP"));
        scriptRows(QJsonArray{ipRow(3, "日本/东京", "JP", 6)});
        QTest::mouseClick(card.queryButton(), Qt::LeftButton);
        // The click only starts the request, so the row count has to be waited for.
        QTRY_COMPARE(card.rowCount(), 1);
        // The region has no "=" because the rows carry a null region, which the chosen entry took
        // over.
        QCOMPARE(lastListQuery(), QByteArray("mealIpType=6&country=JP&region&ip=127.0.0"));
        QCOMPARE(card.countryDropDown()->entryCount(), 2);

        // "重置": the filters cleared and everything reloaded; a failed reload keeps the rows shown.
        server->script("/client/purchasedIp/list", ScriptedAnswer{500, "application/json", envelope(QJsonValue::Null)});
        // A failed reload leaves the row count as it was, so there is nothing to wait for in the
        // table. The test waits for one more request instead, then lets the answer be handled
        // before it looks at the card.
        const int lists = server->count("/client/purchasedIp/list");
        QTest::mouseClick(card.resetButton(), Qt::LeftButton);
        QTRY_COMPARE(server->count("/client/purchasedIp/list"), lists + 1);
        testing::settle();
        QCOMPARE(card.rowCount(), 1);
        QVERIFY(!card.emptyLine());
        QVERIFY(card.ipInput()->text().isEmpty());
        QCOMPARE(card.ipTypeDropDown()->faceText(), QString("全部"));
        QVERIFY(card.countryDropDown()->showsHint());
        // The filters are cleared before the request goes out, and they stay cleared although the
        // reload fails.
        QCOMPARE(lastListQuery(), QByteArray("country&region&ip="));

        // No IP at all: the empty line, whose link opens the buy page for static IPs.
        scriptRows(QJsonArray{});
        QTest::mouseClick(card.resetButton(), Qt::LeftButton);
        // An empty list that was loaded successfully does replace the rows, unlike the failed
        // reload above.
        QTRY_VERIFY(card.emptyLine());
        auto* link = card.emptyLine()->findChild<QLabel*>("buyLink");
        QVERIFY(link);
        // Emits the label's own signal, so the test need not find where in the text the link was
        // drawn.
        emit link->linkActivated("buy");
        QTRY_COMPARE(browser->opened.size(), 1);
        const QUrl opened(browser->opened[0]);
        QCOMPARE(opened.path(), QString("/zh-CN/packageOrder"));
        QCOMPARE(QUrlQuery(opened).queryItemValue("packageType"), QString("2"));
    }
};

QTEST_MAIN(TestStaticResident)
#include "tst_static_resident.moc"
