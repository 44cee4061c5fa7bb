// The dynamic tab's card: drop-downs following the builder, the session choice and its stepper, the connect
// button's look, and today's traffic chart (its geometry without a window, its data and marker with one).
#include "EventCounters.h"
#include "FakeServiceProgram.h"
#include "ProgramFixture.h"
#include "Recorders.h"
#include "TaskWait.h"
#include "binding/ServiceRegistry.h"
#include "presenter/ToastLoadingUtil.h"
#include "service/AccelerateService.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentCard.h"
#include "views/proxy_list_config/dynamic_resident/DynamicResidentController.h"
#include "widget/AppDropDownButton.h"
#include "widget/FlowChart.h"

#include <QAbstractButton>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

using testing::ScriptedAnswer;
using testing::envelope;
using Controller = DynamicResidentController;

namespace
{
// Each value's hour is the number of points already in the list, so hours({0, 5, 2.5}) gives (0,
// 0), (1, 5), (2, 2.5). No values give an empty list.
QList<QPointF> hours(std::initializer_list<double> values)
{
    QList<QPointF> points;
    for (double value : values)
        points.append({static_cast<double>(points.size()), value});
    return points;
}
} // namespace

// The chart's calculations are static functions checked on plain numbers; its animation, hover
// mark and painting need a FlowChart, and the card test drives a shown card with clicks and keys
// while a fake server answers its requests. Qt Test runs init() and cleanup() around every test
// function and every data row, so each one starts with its own fake program.
class TestDynamicResidentCard : public QObject
{
    Q_OBJECT

private:
    // Owns the fake server that the tests script. Widgets in the tests are locals, so they are
    // gone before cleanup() drops it.
    std::unique_ptr<testing::FakeServiceProgram> program;
    // Borrowed from program and set again by init(); it may be used only while that program lives.
    testing::FakeServer* server = nullptr;

private slots:
    void init()
    {
        // A failed QVERIFY here makes Qt Test skip the test function, so no test runs on a program
        // that did not set up.
        program = std::make_unique<testing::FakeServiceProgram>();
        QVERIFY(program->setUp());
        server = &program->server;
    }

    void cleanup() { program.reset(); }

    void chartRanges_data()
    {
        // Each streamed value must have its column's exact type, which is why the rows write 1.0
        // and not 1.
        QTest::addColumn<QList<QPointF>>("points");
        QTest::addColumn<double>("top");
        QTest::addColumn<QStringList>("labels");
        // With nothing above zero, 1.2 times the largest would be a top of 0. The expected top is
        // 1 instead, and the six labels climb in fifths of it.
        QTest::newRow("no points") << QList<QPointF>{} << 1.0 << QStringList{"0", "0.2", "0.4", "0.6", "0.8", "1"};
        QTest::newRow("all zero") << hours({0, 0, 0}) << 1.0 << QStringList{"0", "0.2", "0.4", "0.6", "0.8", "1"};
        // The largest value is 5, so the top is 5 * 1.2 = 6 and the labels are 6 / 5 = 1.2 apart.
        QTest::newRow("1.2 times the largest") << hours({0, 5, 2.5}) << 6.0
                                               << QStringList{"0", "1.2", "2.4", "3.6", "4.8", "6"};
        // The top is 0.1 * 1.2 = 0.12, with steps of 0.024: 0.048 rounds to 0.05, 0.072 to 0.07,
        // and 0.096 to 0.10, shown as 0.1 because trailing zeros are dropped.
        QTest::newRow("small values keep two decimals") << hours({0.1}) << 0.12
                                                        << QStringList{"0", "0.02", "0.05", "0.07", "0.1", "0.12"};
    }

    void chartRanges()
    {
        QFETCH(QList<QPointF>, points);
        QFETCH(double, top);
        QFETCH(QStringList, labels);
        // QCOMPARE on doubles allows a tiny relative difference, so the rounding in 0.1 * 1.2 does
        // not fail the row.
        QCOMPARE(FlowChart::topValue(points), top);
        QCOMPARE(FlowChart::leftLabels(FlowChart::topValue(points)), labels);
    }

    void chartTexts()
    {
        // Hours below ten get a leading space, which keeps all labels five characters long.
        QCOMPARE(FlowChart::hourLabel(7), QString(" 7:00"));
        QCOMPARE(FlowChart::hourLabel(13), QString("13:00"));
        const FlowChart::Tooltip tip = FlowChart::tooltipFor({9, 1.5});
        QCOMPARE(tip.hour, QString(" 9:00"));
        QCOMPARE(tip.caption, QString("已使用(M):"));
        QCOMPARE(tip.value, QString("1.5000M"));
        // The value has four decimals, so 0.00004 rounds down to 0.0000 rather than switching to
        // an exponent.
        QCOMPARE(FlowChart::tooltipFor({0, 0.00004}).value, QString("0.0000M"));
    }

    void chartGeometry()
    {
        // A 570 by 238 chart keeps 50 free on the left, 20 on the right (570 - 50 - 500) and 30
        // below.
        const QRectF plot = FlowChart::plotArea({570, 238});
        QCOMPARE(plot.left(), 50.0);
        QCOMPARE(plot.bottom(), 238.0 - 30.0);
        QCOMPARE(plot.width(), 500.0);
        // Hour 0 at the left edge, hour 23 at the right, the top value at the top.
        QCOMPARE(FlowChart::toPixel({0, 0}, plot, 23, 6), QPointF(plot.left(), plot.bottom()));
        // The last two arguments are the hour at the right edge and the value at the top edge.
        // Pixel y grows downwards, so value 0 lies on plot.bottom() and value 6 on plot.top().
        QCOMPARE(FlowChart::toPixel({23, 6}, plot, 23, 6), QPointF(plot.right(), plot.top()));

        // The service's hours need not start at 0: labels and positions follow the data's own hours.
        const QList<QPointF> evening{{18, 1}, {19, 2}, {20, 0}, {21, 4}};
        // The extra parentheses keep the commas of the braced list from splitting the macro's
        // arguments.
        QCOMPARE(FlowChart::hourLabels(evening), (QStringList{"18:00", "19:00", "20:00", "21:00"}));
        QCOMPARE(FlowChart::hourLabels(hours({0, 1})), (QStringList{" 0:00", " 1:00"}));
        // The first and last hours of the data, 18 and 21, take the plot's two edges, whatever
        // their numbers are.
        const QList<QPointF> placed = FlowChart::pixelsFor(evening, {570, 238});
        QCOMPARE(placed.first().x(), plot.left());
        QCOMPARE(placed.last().x(), plot.right());
        // Hour 19 is one of the three steps from 18 to 21, so it lies a third of the way in: 50 +
        // 500 / 3, about 216.7.
        QCOMPARE(placed[1].x(), plot.left() + plot.width() / 3);

        const QList<QPointF> pixels{{50, 0}, {70, 0}, {90, 0}};
        // Only the horizontal distance counts: the pointer is 40 below the points, yet x = 72
        // finds the point at 70, index 1.
        QCOMPARE(FlowChart::nearestPoint(pixels, {72, 40}), std::optional<int>(1));
        QCOMPARE(FlowChart::nearestPoint(pixels, {100, 40}), std::optional<int>(2)); // exactly 10 away
        // The reach of 10 is inclusive: 100 still finds the point at 90, while 101 is 11 away and
        // finds none.
        QCOMPARE(FlowChart::nearestPoint(pixels, {101, 40}), std::nullopt);
        QCOMPARE(FlowChart::nearestPoint(pixels, {20, 40}), std::nullopt);
        QCOMPARE(FlowChart::nearestPoint({}, {50, 0}), std::nullopt);
    }

    void chartAnimatesAndMarks()
    {
        FlowChart chart;
        chart.resize(570, 238);
        chart.setPoints(hours({0, 0, 0}));
        // The chart has to come to rest at zero first, so that the next move has a known start.
        QTRY_COMPARE(chart.shownPoints(), hours({0, 0, 0}));
        // The middle point now travels from 0 to 4. The check that follows runs before the event
        // loop turns again, so it sees the chart still short of its goal.
        chart.setPoints(hours({0, 4, 0}));
        // Part of the way at first, all of it after 150 ms.
        QVERIFY(chart.shownPoints().at(1).y() < 4);
        QTRY_COMPARE_WITH_TIMEOUT(chart.shownPoints(), hours({0, 4, 0}), 1000);

        const QRectF plot = FlowChart::plotArea(chart.size());
        // Three hours over a plot 500 wide stand at x = 50, 300 and 550. The plot's centre is the
        // middle point, and 6 beside it is within reach.
        chart.hoverAt({plot.center().x() + 6, plot.center().y()});
        QCOMPARE(chart.markedPoint(), std::optional<int>(1));
        // This is x = 50 + 125 = 175, which is 125 from both neighbours and so out of reach of
        // either.
        chart.hoverAt({plot.left() + plot.width() / 4, plot.center().y()}); // halfway between two hours
        QCOMPARE(chart.markedPoint(), std::nullopt);
        // Fewer points than the marked index: the mark goes.
        chart.hoverAt({plot.right(), plot.center().y()});
        QCOMPARE(chart.markedPoint(), std::optional<int>(2));
        // One point leaves only index 0. The mark on index 2 must go at once, before the animation
        // has run, or it would refer to a point that no longer exists.
        chart.setPoints(hours({1}));
        QCOMPARE(chart.markedPoint(), std::nullopt);
    }

    // The minute's refresh with the same figures paints nothing; new figures paint the move.
    void chartPaintsOnlyChanges()
    {
        FlowChart chart;
        chart.resize(570, 238);
        chart.setPoints(hours({0, 2, 0}));
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        QTRY_COMPARE(chart.shownPoints(), hours({0, 2, 0}));
        // Paints still pending from showing the window have to be over before counting starts, or
        // they would be taken for the refresh's own.
        QTest::qWait(50);
        testing::PaintCounter counter(&chart);
        // A reference, so that later checks read the running count and not the value at this
        // moment.
        const int& paints = counter.paints;
        chart.setPoints(hours({0, 2, 0}));
        // A whole animation and 100 ms more: had the equal figures started one, its frames would
        // have been counted by now.
        QTest::qWait(FlowChart::animationMs + 100);
        QCOMPARE(paints, 0);
        chart.setPoints(hours({0, 3, 0}));
        // More than one paint shows that the change is animated; a jump straight to the new
        // figures would need just one.
        QTRY_VERIFY(paints > 1);
    }

    void connectLook_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("lineType");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("red");
        // Line type 0 is the dynamic line. Only a connection of that type turns this card's button
        // into a red disconnect button; a connection of another type leaves it offering to
        // connect.
        QTest::newRow("connected, dynamic") << true << 0 << "断开连接" << true;
        QTest::newRow("connected, static") << true << 1 << "一键连接" << false;
        QTest::newRow("connected, data-center") << true << 2 << "一键连接" << false;
        QTest::newRow("not connected, dynamic") << false << 0 << "一键连接" << false;
    }

    void connectLook()
    {
        QFETCH(bool, connected);
        QFETCH(int, lineType);
        QFETCH(QString, text);
        QFETCH(bool, red);
        const DynamicResidentCard::ConnectLook look = DynamicResidentCard::connectLookFor(connected, lineType);
        QCOMPARE(look.text, text);
        QCOMPARE(look.red, red);
    }

    void cardFollowsTheBuilder()
    {
        Controller& builder = Controller::to();
        // The builder is a shared instance, so its choices are put back to their defaults before
        // the card reads them.
        builder.resetViewData();
        DynamicResidentCard card(builder, AccelerateService::to());
        card.resize(960, 420);
        card.show();

        // Before anything loads: "随机" everywhere, package and account not choosable, rotating without stepper.
        for (AppDropDownButton* box : {card.countryDropDown(), card.regionDropDown(), card.cityDropDown(),
                                       card.packageTypeDropDown(), card.accountDropDown()})
            QCOMPARE(box->faceText(), QString("随机"));
        QVERIFY(!card.packageTypeDropDown()->isEnabled());
        QVERIFY(!card.accountDropDown()->isEnabled());
        QVERIFY(card.stepper()->isHidden());
        QCOMPARE(card.connectButton()->text(), QString("一键连接"));
        // Before any traffic is loaded the chart already holds 24 points, and a top of 1 fits a
        // day without traffic.
        QCOMPARE(card.chart()->points().size(), 24);
        QCOMPARE(FlowChart::topValue(card.chart()->points()), 1.0);

        // All three answers are scripted before getViewData() asks for them. Traffic arrives in
        // bytes and is drawn in M: 3145728 / (1024 * 1024) = 3, the value expected at hour 1
        // below.
        server->script("/client/index/used",
                       ScriptedAnswer{200, "application/json",
                                      envelope(QJsonArray{QJsonObject{{"time", 0}, {"traffic", 0}},
                                                          QJsonObject{{"time", 1}, {"traffic", 3145728}}})});
        server->script("/client/region/flowMeal",
                       ScriptedAnswer{200, "application/json",
                                      envelope(QJsonArray{QJsonObject{{"name", "美国"}, {"code", "US"}},
                                                          QJsonObject{{"name", "日本"}, {"code", "JP"}}})});
        // The account with mainFlag set is shown with the suffix that marks the main account, and
        // its arrival makes the account box choosable.
        server->script("/client/subAccount/list",
                       ScriptedAnswer{200, "application/json",
                                      envelope(QJsonArray{QJsonObject{{"authAccount", "a1"}, {"authPassword", "p1"},
                                                                      {"mainFlag", true}}})});
        QCOMPARE(testing::waitFor(builder.getViewData()), std::optional<bool>(true));
        QCOMPARE(card.countryDropDown()->entryCount(), 3); // "随机" and two countries
        QCOMPARE(card.countryDropDown()->faceText(), QString("随机"));
        QVERIFY(card.accountDropDown()->isEnabled());
        QCOMPARE(card.accountDropDown()->faceText(), QString("a1 (主账号)"));
        QCOMPARE(card.packageTypeDropDown()->faceText(), QString("普通动态套餐"));
        // The two hours served replace the 24 starting points; they are not merged into them.
        QCOMPARE(card.chart()->points(), (QList<QPointF>{{0, 0}, {1, 3}}));

        // Sticky shows the stepper at 30: plus is off there, minus steps down.
        QTest::mouseClick(card.stickyChoice(), Qt::LeftButton);
        QVERIFY(builder.isSticky());
        QVERIFY(card.stepper()->isVisible());
        QCOMPARE(card.minutesInput()->text(), QString("30"));
        QVERIFY(!card.plusBox()->isEnabled());
        // The hand over an enabled box from the start, the normal cursor over a disabled one.
        QCOMPARE(card.minusBox()->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(card.plusBox()->cursor().shape(), Qt::ArrowCursor);
        QTest::mouseClick(card.minusBox(), Qt::LeftButton);
        QCOMPARE(builder.ipTime(), 29);
        QCOMPARE(card.minutesInput()->text(), QString("29"));
        QVERIFY(card.plusBox()->isEnabled());

        // Typed minutes apply when the input loses focus, clamped; letters never get in.
        card.minutesInput()->setFocus();
        // Selecting the old 29 lets the typed 2 replace it instead of being added to it.
        card.minutesInput()->selectAll();
        QTest::keyClicks(card.minutesInput(), "2x");
        QCOMPARE(card.minutesInput()->text(), QString("2"));
        // Return applies the text as well. 2 is below the lower limit of 3, so both the builder
        // and the input end at 3.
        QTest::keyClick(card.minutesInput(), Qt::Key_Return);
        QCOMPARE(builder.ipTime(), 3);
        QCOMPARE(card.minutesInput()->text(), QString("3"));
        QVERIFY(!card.minusBox()->isEnabled());
        // At the lower limit the minus box is disabled, and a click on it must leave the minutes
        // alone.
        QTest::mouseClick(card.minusBox(), Qt::LeftButton);
        QCOMPARE(builder.ipTime(), 3);

        QTest::mouseClick(card.rotatingChoice(), Qt::LeftButton);
        QVERIFY(!builder.isSticky());
        QVERIFY(card.stepper()->isHidden());
    }
};

// The macro supplies main() with a QApplication, and the .moc include below it is needed because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestDynamicResidentCard)
#include "tst_dynamic_resident_card.moc"
