#pragma once

#include "FileSources.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class AppButton;
class QAbstractButton;
class QGridLayout;
class QLabel;

class ProcessProxyController;

// The per-application proxy page: the proxy type, the grid of listed applications with the add tile,
// and the bottom bar with "删除文件" and the main button.
class ProcessProxyView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int tilesPerRow = 11;

    ProcessProxyView(ProcessProxyController& processProxy, QWidget* parent = nullptr);

    // The choice marks of the two type rows (whole machine, listed applications).
    QAbstractButton* typeMark(bool all) const { return all ? allMark : listedMark; }
    // The application tiles in list order; the add tile.
    const QList<QWidget*>& tiles() const { return appTiles; }
    QWidget* addTile() const { return addFile; }
    // A tile's delete mark (delete mode only).
    static QAbstractButton* deleteMarkOf(QWidget* tile);
    AppButton* deleteButton() const { return deleteFiles; }
    AppButton* mainButton() const { return main; }

private:
    ProcessProxyController& processProxy;
    QWidget* typeRow(bool all);
    QWidget* bottomBar();
    void showType();
    void rebuildGrid();
    void showMode();
    void askTypeChange(bool all);

    QAbstractButton* allMark = nullptr;
    QAbstractButton* listedMark = nullptr;
    QWidget* panel = nullptr;
    QGridLayout* grid = nullptr;
    QList<QWidget*> appTiles;
    QWidget* addFile = nullptr;
    AppButton* deleteFiles = nullptr;
    AppButton* main = nullptr;
    QWidget* mainSlot = nullptr;
};

// The file-open dialog over the window, for one program file: it lists folders and the files that the
// per-application list takes (programs and shortcuts), opening in `folder` (on Linux; Windows keeps the
// dialog's own start).
class WidgetFilePicker : public FilePicker
{
public:
    explicit WidgetFilePicker(QWidget* parent, QString folder = QStringLiteral("/usr/bin"))
        : parent(parent), folder(std::move(folder))
    {
    }
    QCoro::Task<std::optional<QString>> pickExecutable() override;

private:
    QPointer<QWidget> parent;
    QString folder;
};
