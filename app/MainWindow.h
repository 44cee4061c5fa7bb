#pragma once

#include <QStringList>
#include <QWidget>

class QMimeData;

#include <functional>

// The program's one top-level window: borderless (the page draws its own top bar), 1280 × 768,
// centred, transparent behind the page, in the task bar, not resizable.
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

    // The local files a drag carries, with this platform's separators.
    static QStringList droppedFiles(const QMimeData* data);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool painted = false;
};
