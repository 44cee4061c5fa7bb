// The fair yardstick for start-up: the least Qt Widgets window that draws a line of Chinese text, as the
// program must. Same size as the program's window; one QLabel, so the CJK font is found and loaded.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("text"));
    window.resize(1280, 768);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("代理列表/配置"), &window));
    window.show();
    return app.exec();
}
