/*
 * Draws the per-application proxy page and turns its clicks into controller calls. The type, list
 * and mode live in the controller: a click changes them there, and its signals bring back
 * showType, rebuildGrid or showMode to redraw from the current values. Tiles and the main button
 * are replaced, not altered, when the list or mode changes, and the old ones go through
 * deleteLater because a change may start in their own handlers. The file picker at the end stands
 * apart from the page: it opens a dialog, waits for the answer in a coroutine and returns one path
 * or none.
 */
#include "ProcessProxyView.h"

#include "ProcessProxyController.h"
#include "base/DetachedTask.h"
#include "i18n/Translations.h"
#include "presenter/DialogUtil.h"
#include "service/PEUtil.h"
#include "widget/AppButton.h"
#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QAbstractButton>
#include <QCoroSignal>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSortFilterProxyModel>
#include <QTextLayout>
#include <QVBoxLayout>

namespace
{

constexpr int side = 80;          // a tile's square
constexpr QPoint square(4, 10);   // where the square sits in its tile: room for the shadow and the mark
// Leaves 4 units to the left of the square and 10 to its right (4 + 80 + 10).
constexpr int tileWidth = 94;
constexpr int tileHeight = 134;
// Comes to 96, which leaves 38 of the tile's 134 units for the name lines.
constexpr int nameTop = 10 + side + 6;

// A picture that takes clicks: a choice mark or a delete mark.
class PictureButton : public QAbstractButton
{
public:
    PictureButton(QString picture, int size, QWidget* parent) : QAbstractButton(parent), picture(std::move(picture))
    {
        setFixedSize(size, size);
        setCursor(Qt::PointingHandCursor);
    }

    void setPicture(const QString& name)
    {
        picture = name;
        update();
    }
    const QString& pictureName() const { return picture; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QPixmap shown = Pictures::pixmap(picture, size(), devicePixelRatioF());
        // The target is in widget units and the source in the pixmap's own pixels, so a picture
        // fetched for a screen ratio of 2 still fills the same square, only sharper.
        painter.drawPixmap(rect(), shown, shown.rect());
    }

private:
    QString picture;
};

// The name under a tile: wrapped anywhere within the tile's width, two lines at most, the second cut
// with an ellipsis when the name is longer.
QStringList nameLines(const QString& name, const QFont& font, int width)
{
    QTextLayout layout(name, font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    // createLine gives an invalid line once the text is used up, which ends the loop. A line needs
    // its width set before its length can be read.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(name.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    if (lines.size() > 2) {
        // All text after the first line is joined again before the cut: a name broken into "abc",
        // "def" and "ghi" gives "abc" and then as much of "defghi" as fits.
        const QString rest = QStringList(lines.mid(1)).join(QString());
        lines = QStringList{lines[0], QFontMetrics(font).elidedText(rest, Qt::ElideRight, width)};
    }
    return lines;
}

// One application: the white square with a soft shadow and the icon, the name under it.
class AppTile : public QWidget
{
public:
    // Name and icon are taken once, here; a changed list brings new tiles instead of updating old
    // ones.
    AppTile(const ApplicationModel& app, QWidget* parent) : QWidget(parent), name(app.appName), icon(app.iconPath)
    {
        setFixedSize(tileWidth, tileHeight);
        setToolTip(app.realPath);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(square, QSizeF(side, side));
        // The shadow: a few widening, fading outlines below the square.
        for (int step = 1; step <= 4; ++step) {
            painter.setPen(Qt::NoPen);
            // The alpha runs 8, 6, 4, 2 while the shapes grow, and as they are filled and overlap,
            // the shadow is darkest next to the square. The last one reaches 4 units left, which
            // is the tile's very edge, and 6 units below the square, which is where the name
            // starts; a larger step would be clipped or run into the text.
            painter.setBrush(QColor(0, 0, 0, 10 - 2 * step));
            painter.drawRoundedRect(box.adjusted(-step, -step + 2, step, step + 2), 16 + step, 16 + step);
        }
        // Painted after the shadow, so that only the shadow's rim shows around the square.
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(box, 16, 16);

        // Centres the 48-unit icon: the middle of the square is (44, 50), so the icon starts at
        // (20, 26).
        const QRectF picture(box.center() - QPointF(24, 24), QSizeF(48, 48));
        if (!icon.isNull()) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawPixmap(picture, icon, QRectF(icon.rect()));
        }
        else {
            // No icon file (removed, or never written): a neutral square with the name's first letter.
            painter.setBrush(QColor(0xFFE6E9EA));
            painter.drawRoundedRect(picture, 10, 10);
            QFont letter = font();
            letter.setPixelSize(22);
            painter.setFont(letter);
            painter.setPen(QColor(0xFF8C9899));
            painter.drawText(picture, Qt::AlignCenter, name.left(1).toUpper());
        }

        QFont text = font();
        text.setPixelSize(12);
        painter.setFont(text);
        painter.setPen(QColor(Theme::text));
        const int lineHeight = QFontMetrics(text).height();
        int top = nameTop;
        // The lines are measured with the same font and width they are drawn with; changing one
        // without the other would clip or misplace the text.
        for (const QString& line : nameLines(name, text, side)) {
            painter.drawText(QRect(square.x(), top, side, lineHeight), Qt::AlignHCenter | Qt::AlignTop, line);
            top += lineHeight;
        }
    }

private:
    QString name;
    QPixmap icon;
};

QString choicePicture(bool chosen)
{
    return chosen ? QStringLiteral("images/dialog_choice.webp") : QStringLiteral("images/dialog_not_choice.webp");
}

} // namespace

ProcessProxyView::ProcessProxyView(ProcessProxyController& processProxy, QWidget* parent)
    : QWidget(parent), processProxy(processProxy)
{
    setObjectName(QStringLiteral("processProxyView"));
    ProcessProxyController& controller = processProxy;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    auto* title = Theme::translatedLabel("process_proxy", 18, QStringLiteral("#303F40"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    column->addWidget(typeRow(true));
    column->addWidget(typeRow(false));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    panel = new QWidget(scroll);
    panel->setObjectName(QStringLiteral("applicationPanel"));
    // The selector names the panel alone, so the style is not passed on to the tiles inside it.
    panel->setStyleSheet(QStringLiteral("#applicationPanel { background: transparent; }"));
    grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(8);
    grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll->setWidget(panel);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which turns the background fill on for the widget it is given.
    panel->setAutoFillBackground(false);
    column->addWidget(scroll, 1);
    column->addWidget(bottomBar());

    connect(&controller, &ProcessProxyController::proxyAllChanged, this, &ProcessProxyView::showType);
    connect(&controller, &ProcessProxyController::appListChanged, this, &ProcessProxyView::rebuildGrid);
    connect(&controller, &ProcessProxyController::isDeletingChanged, this, &ProcessProxyView::showMode);
    // The signals only report later changes, so the first state is drawn by hand. Both calls need
    // the marks, the grid, the delete button and the main slot made above; showMode also builds
    // the first grid.
    showType();
    showMode();
}

QAbstractButton* ProcessProxyView::deleteMarkOf(QWidget* tile)
{
    // Null outside delete mode, since rebuildGrid adds the mark only then.
    return tile->findChild<QAbstractButton*>(QStringLiteral("deleteMark"));
}

QWidget* ProcessProxyView::typeRow(bool all)
{
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* mark = new PictureButton(choicePicture(false), 16, row);
    mark->setObjectName(all ? QStringLiteral("proxyAllMark") : QStringLiteral("proxyListedMark"));
    // A click only asks. The mark changes its picture in showType, once the controller reports the
    // new type, so an unconfirmed choice leaves both marks as they were.
    connect(mark, &QAbstractButton::clicked, this, [this, all] { askTypeChange(all); });
    line->addWidget(mark);
    line->addWidget(
        Theme::translatedLabel(all ? "proxy_all_title" : "proxy_process_title", 14, QStringLiteral("#303F40"), row));
    line->addStretch();
    (all ? allMark : listedMark) = mark;
    return row;
}

void ProcessProxyView::askTypeChange(bool all)
{
    ProcessProxyController& controller = processProxy;
    if (controller.proxyAll() == all)
        return;
    DialogOptions options;
    options.cancelText = translate("cancel");
    options.messageKey = "proxy_change_tips";
    options.cancelKey = "cancel";
    // Holds the controller and not the view, so confirming does not depend on this page still
    // being there.
    options.onConfirm = [&controller, all] {
        controller.setProxyType(all);
        DialogUtil::closeDialog();
    };
    DialogUtil::showDialog(translate("proxy_change_tips"), std::move(options));
}

QWidget* ProcessProxyView::bottomBar()
{
    ProcessProxyController& controller = processProxy;
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
#if defined(Q_OS_WIN)
    const char* hint = "proxy_choice_tips";
#else
    const char* hint = "proxy_choice_tips_linux";
#endif
    row->addWidget(Theme::translatedLabel(hint, 13, QStringLiteral("#8C9899"), bar));
    row->addStretch();
    deleteFiles = new AppButton({QStringLiteral("删除文件"), 14, 100, 32, 4, QColor(0xFF657273), QColor(0xFF79898A),
                                 QColor(0xFFECECEC), QColor(0xFFF5F5F5), std::nullopt, {}},
                                [&controller]() -> QCoro::Task<> {
                                    // The signal from this call runs showMode, which hides this
                                    // button and puts the finishing button in the slot.
                                    controller.setIsDeleting(true);
                                    co_return;
                                },
                                bar);
    deleteFiles->setObjectName(QStringLiteral("deleteFilesButton"));
    row->addWidget(deleteFiles);
    // A holder as large as the main button, so the bar keeps its layout while showMode swaps the
    // button inside.
    mainSlot = new QWidget(bar);
    mainSlot->setFixedSize(100, 32);
    new QHBoxLayout(mainSlot);
    mainSlot->layout()->setContentsMargins(0, 0, 0, 0);
    row->addWidget(mainSlot);
    return bar;
}

void ProcessProxyView::showType()
{
    const bool all = processProxy.proxyAll();
    // The cast relies on typeRow making both marks as PictureButton. The members have the base
    // type because the class is local to this source file.
    static_cast<PictureButton*>(allMark)->setPicture(choicePicture(all));
    static_cast<PictureButton*>(listedMark)->setPicture(choicePicture(!all));
}

void ProcessProxyView::showMode()
{
    ProcessProxyController& controller = processProxy;
    const bool deleting = controller.isDeleting();
    deleteFiles->setVisible(!deleting);
    // The main button's label and action change with the mode; the former goes later, since this change
    // can come from inside its own action.
    if (main) {
        // Hidden and taken out of the layout at once, because deleteLater keeps it alive until
        // control is back in the event loop, and until then it would share the slot with its
        // successor.
        main->hide();
        mainSlot->layout()->removeWidget(main);
        main->deleteLater();
    }
    AppButton::Action action;
    if (deleting)
        action = [&controller]() -> QCoro::Task<> { co_await controller.deleteFile(); };
    else
        action = [&controller]() -> QCoro::Task<> { co_await controller.selectFile(); };
    main = new AppButton({deleting ? QStringLiteral("完成") : translate("select_file"), 14, 100, 32, 4, Qt::white,
                          Qt::white, QColor(0xFF2BACB2), QColor(0xFF5CBFC4), std::nullopt, {}},
                         std::move(action), mainSlot);
    main->setObjectName(QStringLiteral("mainButton"));
    // Only the "select_file" label is translated; the delete mode label is fixed text and has
    // nothing to follow.
    if (!deleting)
        followLanguage(main, [button = main] { button->setLabel(translate("select_file")); });
    mainSlot->layout()->addWidget(main);
    main->show();
    // The delete marks and the add tile depend on the mode, so the tiles are made anew even when
    // the list is the same.
    rebuildGrid();
}

void ProcessProxyView::rebuildGrid()
{
    // The old tiles live on until the event loop deletes them, but the list is cleared right away,
    // so tiles() returns only current ones.
    for (QWidget* tile : std::as_const(appTiles))
        tile->deleteLater();
    appTiles.clear();
    if (addFile)
        addFile->deleteLater();
    ProcessProxyController& controller = processProxy;
    const bool deleting = controller.isDeleting();
    const AppList& apps = controller.appList();
    for (int index = 0; index < apps.size(); ++index) {
        auto* tile = new AppTile(apps[index], panel);
        tile->setObjectName(QStringLiteral("appTile"));
        if (deleting) {
            auto* mark = new PictureButton(QStringLiteral("images/icon_delete.webp"), 24, tile);
            mark->setObjectName(QStringLiteral("deleteMark"));
            // Puts the 24-unit mark over the square's top right corner, from (68, 2) to (92, 26).
            // That is still inside the 94-unit tile, beyond which a child widget would be clipped.
            mark->move(square.x() + side - 16, square.y() - 8);
            // Removing rebuilds the grid (and this mark) once the click is over.
            connect(mark, &QAbstractButton::clicked, this, [&controller, index] {
                // The index is the entry's place when this grid was built. A removal moves the
                // later entries up by one, and the rebuild it triggers gives their marks new
                // numbers. With the controller as context, the queued call is dropped if the
                // controller is destroyed first.
                QMetaObject::invokeMethod(&controller, [&controller, index] { controller.removeApp(index); },
                                          Qt::QueuedConnection);
            });
        }
        // Fills rows from the left: with 11 tiles per row, index 13 lands in row 1, column 2.
        grid->addWidget(tile, index / tilesPerRow, index % tilesPerRow);
        appTiles.append(tile);
    }
    auto* add = new QWidget(panel);
    add->setObjectName(QStringLiteral("addTile"));
    add->setFixedSize(tileWidth, tileHeight);
    auto* addPicture = new PictureButton(QStringLiteral("images/add_file.webp"), side, add);
    addPicture->move(square);
    connect(addPicture, &QAbstractButton::clicked, this,
            [&controller] { launch(controller.selectFile(), QStringLiteral("choosing a file")); });
    // Made in delete mode too, but hidden, so addTile() has a widget to return in both modes.
    add->setVisible(!deleting);
    // Takes the cell after the last application: row 0, column 0 for an empty list, and row 1,
    // column 0 for 11 entries.
    grid->addWidget(add, apps.size() / tilesPerRow, apps.size() % tilesPerRow);
    addFile = add;
}

namespace
{
// Folders, and the files that the list's own rules take. QDir's permission filters cannot say this: in
// the dialog's model they hide every entry that has a permission left out of the filter.
class ProgramFilesOnly : public QSortFilterProxyModel
{
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        // The file checks need the file system model; with any other source, or none yet, nothing
        // is filtered.
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!files)
            return true;
        const QModelIndex entry = files->index(row, 0, parent);
        // Folders have to pass whatever they contain, since the proxy also drops everything below
        // a rejected row and the dialog could not browse into it.
        return files->isDir(entry) || PEUtil::kindOf(files->filePath(entry)) != PEUtil::FileKind::other;
    }
};
} // namespace

QCoro::Task<std::optional<QString>> WidgetFilePicker::pickExecutable()
{
    // Deleted here once its answer is read: the wait for `finished` resumes after the signal, and a
    // dialog deleted on close by then would never resume it.
    auto* dialog = new QFileDialog(parent.data());
    // Qt's own texts in it follow the language by themselves (their translations); its title is ours.
    followLanguage(dialog, [dialog] { dialog->setWindowTitle(translate("select_file")); });
    dialog->setFileMode(QFileDialog::ExistingFile);
#ifdef Q_OS_WIN
    dialog->setNameFilter(QStringLiteral("*.exe"));
#else
    // Qt's own dialog, since only it takes the filter model.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // AllDirs and Files let every ordinary entry through to the proxy model, which then makes the
    // real choice.
    dialog->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
    // The dialog is the parent, so the filter is deleted together with it.
    dialog->setProxyModel(new ProgramFilesOnly(dialog));
    dialog->setDirectory(folder);
#endif
    // The dialog is a child of the window and can be deleted with it before the coroutine runs on;
    // that case then counts as a cancel.
    QPointer<QFileDialog> guard(dialog);
    // Returns at once, unlike exec(), so no nested event loop runs; the waiting is done by the
    // co_await below.
    dialog->open();
    const int result = co_await qCoro(dialog, &QDialog::finished);
    if (!guard)
        co_return std::nullopt;
    // Copied out before the dialog is given up for deletion.
    const QStringList files = guard->selectedFiles();
    guard->deleteLater();
    // A rejected dialog can still have a file selected, so the result is checked as well as the
    // list.
    if (result != QDialog::Accepted || files.isEmpty())
        co_return std::nullopt;
    co_return files.first();
}
