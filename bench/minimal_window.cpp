// The yardstick for start-up: the least a Qt Widgets program does to show a 1280 x 768 window.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal"));
    window.resize(1280, 768);
    window.show();
    return app.exec();
}
