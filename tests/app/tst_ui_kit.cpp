/*
 * Checks the building blocks of the program's windows: pictures, buttons, drop-downs with their
 * menus, dialogs and toasts. Most tests build a widget directly and read its state, its child
 * labels or its grabbed pixels. Where an action has to stay unfinished, it waits on a Gate, so the
 * test decides when the button stops being busy. The test of DialogUtil goes through the shared
 * service registry and empties it before and after.
 */
#include "EventCounters.h"
#include "GlobalBinding.h"
#include "binding/ServiceRegistry.h"
#include "presenter/DialogUtil.h"
#include "views/dialog/MessageDialog.h"
#include "views/toast/ToastLayer.h"
#include "widget/AppButton.h"
#include "widget/AppDropDownButton.h"
#include "widget/FormItem.h"
#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QApplication>
#include <QBuffer>
#include <QCoroSignal>
#include <QDirIterator>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

Q_DECLARE_METATYPE(QList<int>)

namespace
{
// Something an action can wait on until the test lets it go.
class Gate : public QObject
{
    Q_OBJECT

signals:
    // Awaited through qCoro(). One emission resumes the actions waiting at that moment; an action
    // started later needs a new one.
    void opened();
};

// The four colours have red values 1 to 4, so a test can tell which one was chosen from the red
// channel alone: 1 and 2 are the label's normal and hover colours, 3 and 4 the background's.
AppButton::Style style(const QString& icon = {})
{
    return {QStringLiteral("确定"), 14, 120, 36, 4, QColor(1, 1, 1), QColor(2, 2, 2), QColor(3, 3, 3),
            QColor(4, 4, 4), std::nullopt, icon};
}

// Each entry uses its label as its content too, which is why the search tests can compare
// shownContents() with labels.
QList<AppMenuFlyoutItem> items(const QStringList& labels, std::function<void(QString)> chosen = {})
{
    QList<AppMenuFlyoutItem> list;
    for (const QString& label : labels)
        list << AppMenuFlyoutItem{label, label, [chosen, label] {
                                      // Calling an empty std::function throws, and most tests pass
                                      // no callback.
                                      if (chosen)
                                          chosen(label);
                                  }};
    return list;
}
} // namespace

class TestUiKit : public QObject
{
    Q_OBJECT

private slots:
    // The program decodes its WebP pictures itself; every one comes out as Qt's image reader gives it, at
    // its own size and scaled, and a name that is not there gives nothing.
    void webpPicturesDecodeAsQtsReaderDoes()
    {
        int pictures = 0;
        for (QDirIterator it(QStringLiteral(":/images"), {QStringLiteral("*.webp")}); it.hasNext(); ++pictures) {
            // Drops the ":/" of the resource path: ":/images/a.webp" becomes "images/a.webp", the
            // form of name that Pictures takes.
            const QString name = it.next().mid(2);
            const QSize natural = QImageReader(it.filePath()).size();
            for (const QSize pixels : {natural, QSize(20, 20)}) {
                QImageReader reader(it.filePath());
                reader.setScaledSize(pixels);
                const QImage expected = reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
                // The size is given in logical pixels together with a ratio, so 20 by 20 pixels
                // are asked for as 10 by 10 at 2.0. This needs even natural sizes: QSize rounds
                // when divided, so 21 would become 11 and ask for 22 pixels. Both images are
                // brought to one format, because images of different formats do not compare equal.
                const QImage actual =
                    Pictures::pixmap(name, pixels / 2, 2.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
                // Without the null check, a picture that neither side can read would count as a
                // match.
                QVERIFY2(!expected.isNull() && actual == expected, qPrintable(name));
            }
        }
        // Guards against a loop that ran over nothing, as it would if the resources were not
        // linked into the test.
        QVERIFY(pictures > 20);
        QVERIFY(Pictures::pixmap(QStringLiteral("images/no_such_picture.webp"), QSize(16, 16), 2.0).isNull());
    }

    // Downloaded pictures (the carousel's) come as bytes: WebP through the program's own decoder, the same
    // picture as Qt's reader gives; other formats through Qt; anything else is no picture.
    void downloadedPicturesDecodeAsQtReadsThem()
    {
        QDirIterator it(QStringLiteral(":/images"), {QStringLiteral("*.webp")});
        QVERIFY(it.hasNext());
        QFile webp(it.next());
        QVERIFY(webp.open(QIODevice::ReadOnly));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImage drawn(7, 5, QImage::Format_ARGB32);
        // Half transparent, so a decoder that dropped the alpha channel would be noticed.
        drawn.fill(QColor(10, 200, 30, 128));
        QVERIFY(drawn.save(&buffer, "PNG"));
        for (const QByteArray& bytes : {webp.readAll(), png}) {
            const QImage expected = QImage::fromData(bytes).convertToFormat(QImage::Format_ARGB32);
            QVERIFY(!expected.isNull());
            QCOMPARE(Pictures::fromData(bytes).convertToFormat(QImage::Format_ARGB32), expected);
        }
        // The bytes name themselves WebP but end before any picture data, so the program's own
        // decoder has to refuse them. The length 16 is given because the text contains zero bytes,
        // at which QByteArray would otherwise stop.
        QVERIFY(Pictures::fromData(QByteArray("RIFF\x04\0\0\0WEBPVP8 ", 16)).isNull());
        QVERIFY(Pictures::fromData(QByteArray("not a picture")).isNull());
    }

    void buttonWithIconIgnoresPressesWhileBusy()
    {
        Gate gate;
        int runs = 0;
        AppButton button(style(QStringLiteral("images/app_button_refresh.svg")), [&]() -> QCoro::Task<> {
            ++runs;
            co_await qCoro(&gate, &Gate::opened);
        });
        button.press();
        // Comes while the first action still waits at the gate, so it is dropped and not queued:
        // runs stays 1 even after the gate opens.
        button.press();
        QCOMPARE(runs, 1);
        QVERIFY(button.isBusy());
        QTRY_VERIFY(button.turns() >= 2); // spins on the 500 ms tick
        emit gate.opened();
        QTRY_VERIFY(!button.isBusy());
        // The guard lasts only as long as the action, so this press runs it a second time.
        button.press();
        QCOMPARE(runs, 2);
        emit gate.opened();
        QTRY_VERIFY(!button.isBusy());
    }

    void buttonWithoutIconRunsEveryPress()
    {
        Gate gate;
        int runs = 0;
        int finished = 0;
        AppButton button(style(), [&]() -> QCoro::Task<> {
            ++runs;
            co_await qCoro(&gate, &Gate::opened);
            ++finished;
        });
        button.press();
        button.press();
        // With no icon there is nothing to show as busy and no guard, so both actions run side by
        // side. The single emission below resumes both, which brings finished to 2.
        QCOMPARE(runs, 2);
        QVERIFY(!button.isBusy());
        emit gate.opened();
        QTRY_COMPARE(finished, 2);
    }

    // A busy picture shows only while the action runs, and guards against presses meanwhile, as an icon does.
    void busyPictureGuardsWhileTheActionRuns()
    {
        Gate gate;
        int runs = 0;
        AppButton::Style look = style();
        look.busyIcon = QStringLiteral("images/app_button_refresh.svg");
        AppButton button(look, [&]() -> QCoro::Task<> {
            ++runs;
            co_await qCoro(&gate, &Gate::opened);
        });
        // The look to return to: the picture must differ from it while the action runs and match
        // it exactly afterwards.
        const QImage idle = button.grab().toImage();
        button.press();
        button.press();
        QCOMPARE(runs, 1);
        QVERIFY(button.isBusy());
        QVERIFY(button.grab().toImage() != idle);
        emit gate.opened();
        QTRY_VERIFY(!button.isBusy());
        QTRY_COMPARE(button.grab().toImage(), idle);
    }

    // An icon alone fills its button at the size asked for, in the middle: no room kept for a label.
    void iconAloneSitsInTheMiddleAtItsSize()
    {
        // Used for both label colours, so the icon has the same tint whatever the state of the
        // button, and the expected picture can be drawn with one colour.
        const QColor accent(0xFF2BACB2);
        const QString refresh = QStringLiteral("images/app_button_refresh.svg");
        AppButton button(
            {QString(), 14, 16, 16, 0, accent, accent, Qt::transparent, Qt::transparent, std::nullopt, refresh, 16},
            {});
        const QImage drawn = button.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage expected(drawn.size(), QImage::Format_ARGB32_Premultiplied);
        expected.setDevicePixelRatio(drawn.devicePixelRatio());
        // The corner pixel stands for the background, so the icon must not reach the corner. The
        // same assumption is made in the search below.
        expected.fill(drawn.pixelColor(0, 0)); // the background behind the button, as grabbed
        QPainter painter(&expected);
        const QPixmap picture = Pictures::tinted(refresh, QSize(16, 16), accent, drawn.devicePixelRatio());
        painter.drawPixmap(QRectF(0, 0, 16, 16), picture, QRectF(picture.rect()));
        painter.end();
        // Where the picture changed the background.
        const auto inked = [](const QImage& image) {
            QRect box;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixel(x, y) != image.pixel(0, 0))
                        box |= QRect(x, y, 1, 1);
            return box;
        };
        // Two empty boxes would be equal, so the expected one must contain something.
        QVERIFY(!inked(expected).isEmpty());
        QCOMPARE(inked(drawn), inked(expected));
    }

    // Enter presses a focused button as Space does; focus moved there by the keyboard shows, focus from a
    // click does not.
    void keyboardPressesAndShowsFocus()
    {
        QWidget window;
        // Created before the button, so Tab leads from here to the button.
        auto* before = new QLineEdit(&window);
        int runs = 0;
        auto* button = new AppButton(
            style(),
            [&runs]() -> QCoro::Task<> {
                ++runs;
                // Makes the lambda a coroutine that ends at once, so the second key press does not
                // meet an unfinished action.
                co_return;
            },
            &window);
        button->move(0, 40);
        window.show();
        // Keyboard focus is only given within the active window.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        before->setFocus();
        const QImage unfocused = button->grab().toImage();
        // Focus given with the mouse reason must leave the picture unchanged; the Tab key below
        // gives the same focus with a visible mark.
        button->setFocus(Qt::MouseFocusReason);
        QCOMPARE(button->grab().toImage(), unfocused);
        before->setFocus();
        QTest::keyClick(before, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), button);
        QVERIFY(button->grab().toImage() != unfocused);
        QTest::keyClick(button, Qt::Key_Return);
        // Return and the Enter of the number pad are different keys in Qt, so each is tried once
        // and runs must be 2.
        QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(runs, 2);
    }

    void buttonColours_data()
    {
        QTest::addColumn<bool>("hovering");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<int>("label");
        QTest::addColumn<int>("background");
        QTest::addColumn<int>("icon");
        QTest::newRow("normal") << false << false << 1 << 3 << 1;
        QTest::newRow("hover") << true << false << 2 << 4 << 1;
        // A press takes the label and background back to their normal colours even under the
        // mouse. The icon works the other way: it ignores hovering and changes only with the
        // press.
        QTest::newRow("hover and pressed") << true << true << 1 << 3 << 2;
        QTest::newRow("pressed") << false << true << 1 << 3 << 2;
    }

    void buttonColours()
    {
        QFETCH(bool, hovering);
        QFETCH(bool, pressed);
        QFETCH(int, label);
        QFETCH(int, background);
        QFETCH(int, icon);
        const auto colors = AppButton::colorsFor(style(), hovering, pressed);
        QCOMPARE(colors.label.red(), label);
        QCOMPARE(colors.background.red(), background);
        QCOMPARE(colors.icon.red(), icon);
    }

    void disabledDropDownNeverOpens()
    {
        AppDropDownButton::Options options;
        options.disabled = true;
        AppDropDownButton dropDown(QStringLiteral("请选择"), items({"a"}), options);
        dropDown.show();
        dropDown.open();
        // Opening is tried both ways, by the call and by a click, since either could miss the
        // disabled option.
        QTest::mouseClick(&dropDown, Qt::LeftButton);
        QVERIFY(!dropDown.isMenuOpen());
    }

    void openDropDownDoesNotOpenTwiceAndHasItsWidth()
    {
        AppDropDownButton dropDown(QStringLiteral("请选择"), items({"a", "b"}), {});
        dropDown.resize(162, 36);
        dropDown.show();
        dropDown.open();
        AppMenuFlyout* first = dropDown.openMenu();
        QVERIFY(first);
        dropDown.open();
        // The same pointer shows that the second call kept the menu and did not close it and open
        // another.
        QCOMPARE(dropDown.openMenu(), first);
        // With no menuWidth given, the menu takes the width of its button. The 110 set further
        // down overrides that.
        QCOMPARE(first->width(), 162);
        QCOMPARE(first->findChildren<QLineEdit*>().size(), 0);

        AppDropDownButton::Options narrow;
        narrow.menuWidth = 110;
        AppDropDownButton other(QStringLiteral("类型"), items({"a"}), narrow);
        other.show();
        other.open();
        QCOMPARE(other.openMenu()->width(), 110);
    }

    // Service data that looks like markup is shown as it is: menu entries, toasts, labels and form labels,
    // and a face cut to its width has the whole text, as it is, for a tooltip.
    void serviceTextsAreShownAsTheyAre()
    {
        // A tag and an entity: the first would lose its brackets if read as markup, the second
        // would turn into "x<y".
        const QStringList texts{QStringLiteral("Pa55<b>word</b>"), QStringLiteral("x&lt;y")};
        // Finds the label by its text and tells whether it is set to plain text. No label with
        // that text gives false, so a text that is not shown at all fails as well.
        const auto plainly = [](const QWidget* root, const QString& text) {
            for (const QLabel* label : root->findChildren<QLabel*>())
                if (label->text() == text)
                    return label->textFormat() == Qt::PlainText;
            return false;
        };
        AppDropDownButton dropDown(QStringLiteral("请选择"), items(texts), {});
        dropDown.resize(162, 36);
        dropDown.show();
        dropDown.open();
        for (const QString& text : texts)
            QVERIFY2(plainly(dropDown.openMenu(), text), qPrintable(text));

        ToastLayer layer(new QLabel(QStringLiteral("page")));
        layer.resize(800, 600);
        layer.showWarn(texts[0]);
        layer.showPlain(texts[1]);
        QVERIFY(plainly(&layer, texts[0]));
        QVERIFY(layer.findChild<QLabel*>(QStringLiteral("plainToast"))->textFormat() == Qt::PlainText);

        QWidget box;
        QVERIFY(Theme::label(texts[0], 14, QStringLiteral("#303F40"), &box)->textFormat() == Qt::PlainText);
        FormItem item(texts[1], 84, new QWidget, &box);
        QVERIFY(plainly(&item, texts[1]));

        // 160 wide: a short face has no tooltip, a cut one has its whole text, escaped.
        dropDown.setEntries(QStringLiteral("美国"), {}, false);
        // Wide enough for the short text, so there is no tooltip, but too narrow for the two
        // longer ones in the loop.
        dropDown.resize(160, 32);
        QVERIFY(dropDown.toolTip().isEmpty());
        for (const QString& text :
             {QStringLiteral("u12345678 (主账号)"), QStringLiteral("u12345678<i>sub</i> (主账号)")}) {
            dropDown.setEntries(text, {}, false);
            QTextDocument tip;
            tip.setHtml(dropDown.toolTip());
            // Reads the tooltip as Qt would show it: as rich text if it looks like markup,
            // otherwise as it is. Either way the user must see the original text, with "<i>"
            // visible in the second one.
            QCOMPARE(Qt::mightBeRichText(dropDown.toolTip()) ? tip.toPlainText() : dropDown.toolTip(), text);
        }
    }

    void menuGoesBelowElseAbove_data()
    {
        QTest::addColumn<QRect>("face");
        QTest::addColumn<QPoint>("expected");
        QTest::addColumn<bool>("below");
        const QRect available(0, 0, 1000, 800);
        Q_UNUSED(available);
        // The button ends at 100 + 36 = 136, and a menu 200 high ends at 336, well within the 800
        // available.
        QTest::newRow("fits below") << QRect(100, 100, 162, 36) << QPoint(100, 136) << true;
        // Below, the menu would end at 736 + 200 = 936, past 800, so it goes above, at 700 - 200 =
        // 500.
        QTest::newRow("only above") << QRect(100, 700, 162, 36) << QPoint(100, 500) << false;
        // With a menu 700 high, below ends at 186 + 700 = 886 and above starts at 150 - 700 =
        // -550. Neither fits, and below is preferred.
        QTest::newRow("neither: below") << QRect(100, 150, 162, 36) << QPoint(100, 186) << true;
        // The left edge is moved from -50 to 0; the vertical place is not affected.
        QTest::newRow("kept on screen") << QRect(-50, 100, 162, 36) << QPoint(0, 136) << true;
    }

    void menuGoesBelowElseAbove()
    {
        QFETCH(QRect, face);
        QFETCH(QPoint, expected);
        QFETCH(bool, below);
        // The height is not a column of the table: the row named "neither: below" gets 700 and the
        // others 200. Renaming that row would change what it tests.
        const QSize menu(162, QTest::currentDataTag() == QByteArray("neither: below") ? 700 : 200);
        const auto [position, placement] = AppDropDownButton::place(face, menu, QRect(0, 0, 1000, 800));
        QCOMPARE(position, expected);
        QCOMPARE(placement == AppDropDownButton::Placement::below, below);
    }

    void searchMatchesTrimmedExactCase_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("empty: all") << "" << QStringList{"Japan", "Jamaica", "Germany"};
        // The blanks at both ends are cut off before the search, so this looks for "Ja".
        QTest::newRow("blanks around a word") << "  Ja " << QStringList{"Japan", "Jamaica"};
        QTest::newRow("letter case counts") << "japan" << QStringList{};
        QTest::newRow("inside a label") << "man" << QStringList{"Germany"};
    }

    void searchMatchesTrimmedExactCase()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, shown);
        AppMenuFlyout menu(items({"Japan", "Jamaica", "Germany"}), true, {}, 0);
        menu.searchBox()->setText(search);
        QCOMPARE(menu.shownContents(), shown);
        QCOMPARE(menu.showsEmptyNote(), shown.isEmpty());
        const QList<QLabel*> labels = menu.findChildren<QLabel*>();
        // findChildren() also returns hidden labels, so the note has to be absent, not just
        // hidden, while there are entries to show.
        const bool noteShown = std::any_of(labels.begin(), labels.end(),
                                           [](QLabel* label) { return label->text() == QStringLiteral("暂无数据"); });
        QCOMPARE(noteShown, shown.isEmpty());
    }

    void searchHintAndEmptyMenu()
    {
        AppMenuFlyout plain(items({}), true, {}, 0);
        QCOMPARE(plain.searchBox()->placeholderText(), QStringLiteral("请输入"));
        QVERIFY(plain.showsEmptyNote());
        // A hint that is given replaces the default one, which an empty hint leaves in place.
        AppMenuFlyout hinted(items({"a"}), true, QStringLiteral("搜索国家"), 0);
        QCOMPARE(hinted.searchBox()->placeholderText(), QStringLiteral("搜索国家"));
    }

    void choosingClosesTheMenuBeforeTheAction()
    {
        // Declared before the button is made, because the callback passed to its constructor
        // refers to it. The callback runs only on a choice, when the pointer is set.
        AppDropDownButton* dropDown = nullptr;
        // Starts as true, so a callback that never ran would fail the check below.
        bool menuWasOpen = true;
        QString chosen;
        dropDown = new AppDropDownButton(QStringLiteral("请选择"), items({"a", "b"}, [&](const QString& label) {
                                             menuWasOpen = dropDown->isMenuOpen();
                                             chosen = label;
                                         }),
                                         {});
        dropDown->show();
        dropDown->open();
        // Counts from 0, so this is "b". The menu is closed before the callback runs, so an action
        // can open something of its own without the menu in the way.
        dropDown->openMenu()->choose(1);
        QCOMPARE(chosen, QStringLiteral("b"));
        QVERIFY(!menuWasOpen);
        dropDown->open();
        QVERIFY(dropDown->isMenuOpen());
        // The menu is open again at this point, so this also deletes a button with its menu still
        // up.
        delete dropDown;
    }

    void dialogButtons_data()
    {
        QTest::addColumn<bool>("cancelGiven");
        QTest::addColumn<QString>("cancel");
        QTest::addColumn<QSize>("confirmSize");
        QTest::newRow("no cancel") << false << QString() << QSize(252, 40);
        // An empty text counts as no cancel button at all, just like the row above: one wide
        // confirm button instead of two smaller ones.
        QTest::newRow("empty cancel") << true << QString() << QSize(252, 40);
        QTest::newRow("with cancel") << true << QStringLiteral("取消") << QSize(120, 36);
    }

    void dialogButtons()
    {
        QFETCH(bool, cancelGiven);
        QFETCH(QString, cancel);
        QFETCH(QSize, confirmSize);
        QWidget host;
        host.resize(800, 600);
        DialogOptions options;
        if (cancelGiven)
            options.cancelText = cancel;
        MessageDialog dialog(QStringLiteral("确定退出NETVANE吗"), options, &host);
        // The dialog is never shown, so its layout has to be run by hand before sizes and
        // positions can be read.
        dialog.card()->layout()->activate();
        auto* confirm = dialog.findChild<AppButton*>(QStringLiteral("dialogConfirm"));
        QCOMPARE(confirm->size(), confirmSize);
        QCOMPARE(confirm->style().text, QStringLiteral("确定"));
        QCOMPARE(dialog.findChild<AppButton*>(QStringLiteral("dialogCancel")) != nullptr, !cancel.isEmpty());
        QCOMPARE(dialog.card()->width(), MessageDialog::cardWidth);
        auto* message = dialog.findChild<QLabel*>(QStringLiteral("dialogMessage"));
        QCOMPARE(message->font().pixelSize(), 16);
        // The message and the buttons sit in the middle of the card.
        const int middle = dialog.card()->rect().center().x();
        QCOMPARE(message->mapTo(dialog.card(), message->contentsRect().center()).x(), middle);
        // The leftmost button: cancel if there is one, otherwise confirm itself. Its gap to the
        // left edge must equal the gap between confirm and the right edge, so one button or a pair
        // is centred in the card.
        const QWidget* left = cancel.isEmpty() ? confirm : dialog.findChild<AppButton*>(QStringLiteral("dialogCancel"));
        QCOMPARE(left->mapTo(dialog.card(), QPoint()).x(),
                 dialog.card()->width() - confirm->mapTo(dialog.card(), QPoint()).x() - confirm->width());
    }

    // Enter confirms the dialog from wherever the focus is in it, unless a button of it has the focus: that
    // button is pressed.
    void enterConfirmsTheDialog()
    {
        QWidget host;
        host.resize(800, 600);
        host.show();
        QVERIFY(QTest::qWaitForWindowActive(&host));
        int confirmed = 0;
        DialogOptions options;
        options.cancelText = QStringLiteral("取消");
        options.onConfirm = [&confirmed] { ++confirmed; };
        auto* dialog = new MessageDialog(QStringLiteral("确定退出NETVANE吗"), options, &host);
        dialog->show();
        QVERIFY(dialog->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == dialog);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(confirmed, 1);
        // A dialog with an onConfirm action does not close by itself, so it is still there for the
        // cancel part of the test.
        QVERIFY(dialog->isVisible());
        auto* cancel = dialog->findChild<AppButton*>(QStringLiteral("dialogCancel"));
        cancel->setFocus(Qt::TabFocusReason);
        QTest::keyClick(cancel, Qt::Key_Enter, Qt::KeypadModifier);
        // Enter pressed cancel and not the default button, so the count stays at 1 while the
        // dialog closes.
        QCOMPARE(confirmed, 1);
        QTRY_VERIFY(!dialog->isVisible());
    }

    void confirmClosesUnlessTheActionKeepsItOpen()
    {
        QWidget host;
        host.resize(800, 600);
        // The first registration of a type wins, so a presenter left from earlier would keep the
        // one below out and its dialogs would not appear in host.
        ServiceRegistry::instance().reset();
        GlobalBinding::facilities();
        ServiceRegistry::instance().putInstance<DialogPresenter>(std::make_unique<WidgetDialogPresenter>(&host));

        DialogUtil::showDialog(QStringLiteral("当前已是最新版本"));
        QCOMPARE(DialogRegistry::openCount(), 1);
        // No onConfirm was given here, so confirming simply closes the dialog.
        host.findChild<AppButton*>(QStringLiteral("dialogConfirm"))->press();
        QCOMPARE(DialogRegistry::openCount(), 0);

        int confirmed = 0;
        DialogOptions keep;
        keep.titleSize = 14;
        keep.onConfirm = [&confirmed] { ++confirmed; };
        DialogUtil::showDialog(QStringLiteral("是否断开当前连接，切换到此线路？"), keep);
        // Takes the newest dialog, in case the closed first one is still a child of host waiting
        // to be deleted.
        auto* dialog = host.findChildren<MessageDialog*>().last();
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("dialogMessage"))->font().pixelSize(), 14);
        dialog->findChild<AppButton*>(QStringLiteral("dialogConfirm"))->press();
        QCOMPARE(confirmed, 1);
        // The action has run, but closing is now left to the caller, who does it through
        // closeDialog().
        QCOMPARE(DialogRegistry::openCount(), 1);
        DialogUtil::closeDialog();
        QCOMPARE(DialogRegistry::openCount(), 0);
        // The presenter was given a pointer to host, which is a local, so the registry must let go
        // of it before the test returns.
        ServiceRegistry::instance().reset();
    }

    void toastsStackAndGoAfterTheirTime()
    {
        ToastLayer layer(new QLabel(QStringLiteral("page")));
        layer.resize(800, 600);
        layer.show();
        layer.showWarn(QStringLiteral("网络不给力，请稍后重试"));
        layer.showWarn(QStringLiteral("连接失败"));
        QCOMPARE(layer.toasts().size(), 2);
        // Clicks go through a toast to the page below it.
        QVERIFY(layer.toasts().at(0)->testAttribute(Qt::WA_TransparentForMouseEvents));
        // Both must still be up after 1.2 seconds and gone within 3 more, so the display time can
        // change within that span without breaking the test.
        QTest::qWait(1200);
        QCOMPARE(layer.toasts().size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(layer.toasts().size(), 0, 3000);
    }

    // The layer holds toasts only while they are up: an empty one takes no part when a widget of the page
    // that paints all of itself repaints, so that only that widget paints.
    void emptyLayerLeavesRepaintsBelowItAlone()
    {
        QWidget window;
        window.setAttribute(Qt::WA_TranslucentBackground);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto* layer = new ToastLayer(&window);
        column->addWidget(layer);
        auto* page = new QWidget;
        layer->setPage(page);
        auto* box = new QWidget(page);
        // Tells Qt that the box paints each of its pixels, so nothing below it needs painting
        // first. Without this, its parents would repaint too.
        box->setAttribute(Qt::WA_OpaquePaintEvent);
        box->setGeometry(10, 10, 50, 50);
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // Everything of the layer but the page.
        std::vector<std::unique_ptr<testing::PaintCounter>> counters;
        for (QWidget* part : layer->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (part != page)
                counters.push_back(std::make_unique<testing::PaintCounter>(part));
        }
        // With no part to watch, the paint count would be 0 whatever happened.
        QVERIFY(!counters.empty());
        const auto layerPaints = [&counters] {
            int paints = 0;
            for (const auto& counter : counters)
                paints += counter->paints;
            return paints;
        };

        // repaint() paints before it returns, so the count can be read straight away.
        box->repaint();
        QCOMPARE(layerPaints(), 0);

        // Puts the layer to use once, so the second half checks that it steps back again after a
        // toast and not just that it starts out of the way.
        layer->showPlain(QStringLiteral("已复制"));
        QCOMPARE(layer->toasts().size(), 1);
        QVERIFY(layer->toasts().at(0)->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(layer->toasts().size(), 0, ToastLayer::plainShownMs + 1000);
        // Lets the paints caused by the toast's removal finish, so they do not count against the
        // next repaint.
        QTest::qWait(50);
        const int before = layerPaints();
        box->repaint();
        QCOMPARE(layerPaints(), before);
    }
};

QTEST_MAIN(TestUiKit)
#include "tst_ui_kit.moc"
