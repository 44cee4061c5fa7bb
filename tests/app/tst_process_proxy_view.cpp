// The per-application page: the type rows and their confirmation, the grid and its modes, the buttons.
#include "FakeServiceProgram.h"
#include "TaskWait.h"
#include "base/DetachedTask.h"
#include "base/KeyValueStore.h"
#include "presenter/DialogUtil.h"
#include "views/process_proxy/ProcessProxyController.h"
#include "views/process_proxy/ProcessProxyView.h"
#include "widget/AppButton.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>

namespace
{
// Every field comes from the index: n = 3 gives "app3", "/nowhere/app3_icon.png", an empty third
// field and "/opt/app3". With twelve entries only one contains the text "app3", which the delete
// test relies on; "app1" would also match app10 and app11.
AppList someApps(int count)
{
    AppList apps;
    for (int n = 0; n < count; ++n)
        apps.append({QString("app%1").arg(n), QString("/nowhere/app%1_icon.png").arg(n), "", QString("/opt/app%1").arg(n)});
    return apps;
}
} // namespace

// Each test builds its own page on a fresh fake program, drives it with real mouse and key events,
// and then compares three things: what the widgets show, what the controller says and what the
// store holds.
class TestProcessProxyView : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testing::FakeServiceProgram> program;
    // Not owned: the registry holds the object, and init() sets this pointer anew for each test.
    testing::RecordingDialogs* dialogs = nullptr;

    // Looked up on every call and not kept, because init() makes a new program for each test.
    KeyValueStore& store() { return ServiceRegistry::instance().find<KeyValueStore>(); }

private slots:
    void init()
    {
        program = std::make_unique<testing::FakeServiceProgram>();
        // A failure here makes Qt Test skip the test function that init() was preparing.
        QVERIFY(program->setUp());
        auto dialogFake = std::make_unique<testing::RecordingDialogs>();
        // The raw pointer has to be taken before the move below, which leaves dialogFake null.
        dialogs = dialogFake.get();
        ServiceRegistry::instance().putInstance<DialogPresenter>(std::move(dialogFake));
    }

    void cleanup() { program.reset(); }

    // The real file dialog lists folders, programs and shortcuts, and answers with the picked file.
    void fileDialogListsProgramsAndShortcuts()
    {
        QTemporaryDir fixtures;
        // Returns void because QVERIFY leaves by a bare return when it fails.
        const auto make = [&fixtures](const QString& name, QFile::Permissions permissions) {
            QFile file(fixtures.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
            file.close();
            QVERIFY(file.setPermissions(permissions));
        };
        // Permissions and names are all that tell the files apart, as their content is the same.
        // "tool" gets the execute bits; "editor.desktop" does not and must be listed all the same,
        // by its name.
        const QFile::Permissions readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        make("tool", readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
        make("notes.txt", readable);
        make("editor.desktop", readable);
        QVERIFY(QDir(fixtures.path()).mkdir("sub"));

        QWidget host;
        host.resize(900, 600);
        host.show();
        WidgetFilePicker picker(&host, fixtures.path());
        // The outer optional tells whether the coroutine has finished, the inner one is the
        // picker's answer. With a single optional, "still open" and "finished without a file"
        // would look alike.
        std::optional<std::optional<QString>> picked;
        // The lambda takes parameters and captures nothing, because the closure is a temporary
        // that dies with this statement while the coroutine is still suspended. The references it
        // gets are to locals of the test, which outlive the wait below.
        launch([](WidgetFilePicker& from, std::optional<std::optional<QString>>& into) -> QCoro::Task<> {
            into = co_await from.pickExecutable();
        }(picker, picked), QStringLiteral("picking"));
        QTRY_VERIFY(host.findChild<QFileDialog*>());
        auto* dialog = host.findChild<QFileDialog*>();
        // "listView" and "fileNameEdit" are object names inside Qt's own widget dialog. A native
        // system dialog has no such children, so the test needs the widget one.
        auto* list = dialog->findChild<QListView*>("listView");
        QVERIFY(list);
        // Rows are counted under the view's root index, since the top level of the model is not
        // the folder on show. Sorting makes the result independent of the view's order.
        const auto shown = [list] {
            QStringList names;
            for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
                names << list->model()->index(row, 0, list->rootIndex()).data().toString();
            names.sort();
            return names;
        };
        // The file system model fills in the background, hence the retry. "notes.txt" is the entry
        // that must stay out.
        QTRY_COMPARE(shown(), (QStringList{"editor.desktop", "sub", "tool"}));

        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        QTest::keyClicks(name, "tool");
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_VERIFY(picked.has_value());
        QCOMPARE(*picked, std::optional<QString>(fixtures.filePath("tool")));
        // The dialog must be gone from the host, not just hidden, and that can take further turns
        // of the event loop.
        QTRY_VERIFY(!host.findChild<QFileDialog*>());
    }

    void typeRowsAskBeforeAChange()
    {
        ProcessProxyView page(ProcessProxyController::to());
        page.show();
        // First start: the whole machine, nothing listed, only the add tile.
        QVERIFY(ProcessProxyController::to().proxyAll());
        QVERIFY(page.tiles().isEmpty());
        QVERIFY(page.addTile()->isVisible());

        QTest::mouseClick(page.typeMark(true), Qt::LeftButton); // the current row: nothing
        QVERIFY(dialogs->shown.isEmpty());
        QTest::mouseClick(page.typeMark(false), Qt::LeftButton);
        // Comparing the whole list also proves that exactly one dialog was asked for.
        QCOMPARE(dialogs->messages(), QStringList{"更改进程加速需要重新连接才可生效，请去重新连接线路"});
        QCOMPARE(dialogs->shown[0].options.cancelText, std::optional<QString>("取消"));
        // Cancelled (the dialog closed without its confirm action): nothing changes, nothing is stored.
        QVERIFY(ProcessProxyController::to().proxyAll());
        QVERIFY(!store().contains("proxy_type"));
        // Confirmed: stored, and the marks follow.
        QTest::mouseClick(page.typeMark(false), Qt::LeftButton);
        // The recorder only keeps the request, so the test runs the confirm action itself. The
        // cancelled request is still at index 0, which is why the last one is taken.
        dialogs->shown.last().options.onConfirm();
        QVERIFY(!ProcessProxyController::to().proxyAll());
        // The fallback is true, so false can only come from a stored value.
        QCOMPARE(store().getBool("proxy_type", true), false);
    }

    void gridAndDeleteMode()
    {
        PEUtil::setApplications(someApps(12));
        ProcessProxyView page(ProcessProxyController::to());
        page.resize(1080, 700);
        page.show();
        // The page's controller reads the list when it is made.
        QCOMPARE(page.tiles().size(), 12);
        auto* grid = page.findChild<QGridLayout*>();
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        // Positions count from zero: the tile at index 11 is the twelfth, and with eleven to a row
        // it opens the second row, at (1, 0).
        grid->getItemPosition(grid->indexOf(page.tiles().at(11)), &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(QPair(row, column), QPair(1, 0)); // eleven to a row
        // Outside delete mode a tile has no mark and the lookup gives null.
        QVERIFY(!ProcessProxyView::deleteMarkOf(page.tiles().at(0)));
        QVERIFY(page.deleteButton()->isVisible());
        QCOMPARE(page.mainButton()->text(), QString("选择文件"));

        // Delete mode: marks on every tile (their icon files are missing: they stay removable), no add tile.
        QTest::mouseClick(page.deleteButton(), Qt::LeftButton);
        QTRY_COMPARE(page.mainButton()->text(), QString("完成"));
        QVERIFY(!page.deleteButton()->isVisible());
        QVERIFY(!page.addTile()->isVisible());
        QAbstractButton* mark = ProcessProxyView::deleteMarkOf(page.tiles().at(3));
        QVERIFY(mark);
        QTest::mouseClick(mark, Qt::LeftButton);
        QTRY_COMPARE(page.tiles().size(), 11);
        QVERIFY(store().getString(PEUtil::savedAppsKey).contains("app3")); // nothing stored yet

        // "完成" stores the list and leaves delete mode.
        QTest::mouseClick(page.mainButton(), Qt::LeftButton);
        QTRY_COMPARE(page.mainButton()->text(), QString("选择文件"));
        // The same key still held "app3" after the tile was removed, so it is the click on the
        // main button that writes the shortened list.
        QVERIFY(!store().getString(PEUtil::savedAppsKey).contains("app3"));
        // Reading back through PEUtil shows that the stored text still parses: 12 less 1 leaves
        // 11.
        QCOMPARE(PEUtil::getAllApplications().value()->size(), 11);
        QVERIFY(page.addTile()->isVisible());
    }

    // The hint under the grid names what this system's users drop: programs and .desktop files.
    void theHintNamesThisSystemsFiles()
    {
        ProcessProxyView page(ProcessProxyController::to());
        QStringList hints;
        for (const QLabel* label : page.findChildren<QLabel*>()) {
            if (label->text().contains("拖拽"))
                hints << label->text();
        }
        // Must come before the next check: QCOMPARE returns on a mismatch, so hints[0] is only
        // read when there is an entry.
        QCOMPARE(hints.size(), 1);
        QVERIFY2(hints[0].contains(".desktop") && !hints[0].contains(".exe"), qPrintable(hints[0]));
    }
};

// Widgets need a QApplication, which this main creates. The .moc include follows because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestProcessProxyView)
#include "tst_process_proxy_view.moc"
