#include "MainWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

MainWindow::MainWindow()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void MainWindow::setRoot(QWidget* root)
{
    layout()->addWidget(root);
}

void MainWindow::readyToShow(std::function<void()> onShown)
{
    // Borderless, but a normal window: it keeps its task-bar entry and the system's minimise/restore.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setWindowState(windowState() & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
    resize(width, height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), QSize(width, height));
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);

    QTimer::singleShot(0, this, [this, onShown = std::move(onShown)] {
        setFixedSize(width, height);
        show();
        raise();
        activateWindow();
        setFocus(Qt::ActiveWindowFocusReason);
        if (onShown)
            onShown();
    });
}
