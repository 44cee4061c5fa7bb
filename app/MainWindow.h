#pragma once

#include <QStringList>
#include <QWidget>

class QMimeData;

#include <functional>

// The program's one top-level window: borderless (the page draws its own top bar), 1280 × 768,
// centred in the screen's free area (its top-left corner kept inside it), transparent behind the page,
// in the task bar, not resizable.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int width = 1280;
    static constexpr int height = 768;

    MainWindow();

    // Applies the window options in their order, then, once the event loop runs, makes the window not
    // resizable, shows it and gives it the focus. `onShown` runs after that.
    void readyToShow(std::function<void()> onShown = {});

    void setRoot(QWidget* root);

    // Closes the window without asking: what the quit confirmation calls.
    void closeWithoutAsking();

    // Where a window of `size` goes on a screen whose free area is `available`: centred, but never beyond
    // the area's top or left edge, so that on a smaller screen the top bar (logo, login, close) stays on it.
    static QPoint placeIn(const QRect& available, const QSize& size);

    // The local files a drag carries, with this platform's separators.
    static QStringList droppedFiles(const QMimeData* data);

signals:
    // A close was asked for (the close button's path aside: Alt+F4, the task bar, the window manager) and
    // held back; whoever follows this asks the user and calls closeWithoutAsking() on confirm.
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool painted = false;
    bool closeConfirmed = false;
};
