#include "MainWindow.h"

#include "MyApp.h"
#include "base/FirstFrame.h"
#include "views/home/HomePage.h"
#include "views/process_proxy/FileSources.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

MainWindow::MainWindow()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setAcceptDrops(true);
}

QStringList MainWindow::droppedFiles(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

void MainWindow::closeWithoutAsking()
{
    closeConfirmed = true;
    close();
}

// Every way of closing asks first, as the close button does; with no one to ask, the window closes.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!closeConfirmed && isSignalConnected(QMetaMethod::fromSignal(&MainWindow::closeRequested))) {
        event->ignore();
        emit closeRequested();
        return;
    }
    QWidget::closeEvent(event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (!droppedFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

// Files dropped anywhere on the window go to whoever follows the drops (the per-application list).
void MainWindow::dropEvent(QDropEvent* event)
{
    const QStringList paths = droppedFiles(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    emit FileDrops::to().filesDropped(paths);
}

// Once the first frame is painted (it is flushed right after this paint pass), the work that waited
// for it may start.
void MainWindow::paintEvent(QPaintEvent*)
{
    if (painted)
        return;
    painted = true;
    QMetaObject::invokeMethod(this, [] { FirstFrame::instance().release(); }, Qt::QueuedConnection);
}

QPoint MainWindow::placeIn(const QRect& available, const QSize& size)
{
    QRect frame(QPoint(), size);
    frame.moveCenter(available.center());
    return {qMax(frame.left(), available.left()), qMax(frame.top(), available.top())};
}

void MainWindow::setRoot(QWidget* root)
{
    layout()->addWidget(root);
    if (auto* app = qobject_cast<MyApp*>(root)) {
        connect(this, &MainWindow::closeRequested, app->homePage(), &HomePage::closeWindow);
        connect(app->homePage(), &HomePage::quitConfirmed, this, &MainWindow::closeWithoutAsking);
    }
}

void MainWindow::readyToShow(std::function<void()> onShown)
{
    // Borderless, but a normal window: it keeps its task-bar entry and the system's minimise/restore.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setWindowState(windowState() & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
    resize(width, height);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(placeIn(screen->availableGeometry(), QSize(width, height)));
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
