// The yardstick for the idle cost signed out: the least window that does what the program's window does
// then, a 160 x 80 picture sliding every 2 seconds over 300 ms (eased, a step every 37 ms, a frame only
// when the picture moves by 3 pixels, the last ones shown in place) inside a transparent 1280 x 768
// window. Measured in the same run as the program, it tells the machine's speed at that hour apart from
// the program's own cost.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTimeLine>
#include <QTimer>
#include <QWidget>

namespace
{

class Slide : public QWidget
{
public:
    explicit Slide(QWidget* parent) : QWidget(parent)
    {
        setGeometry(20, 618, 160, 80);
        setAttribute(Qt::WA_OpaquePaintEvent);
        pictures[0] = QImage(size(), QImage::Format_RGB32);
        pictures[0].fill(QColor(0x2A, 0xAE, 0xB3));
        pictures[1] = QImage(size(), QImage::Format_RGB32);
        pictures[1].fill(QColor(0x31, 0x5B, 0xD8));
        slide.setUpdateInterval(37);
        slide.setEasingCurve(QEasingCurve::InOutCubic);
        connect(&slide, &QTimeLine::valueChanged, this, [this] {
            const int shift = currentShift();
            if (shift == width() ? shift != shown : shift - shown >= 3)
                repaint();
        });
        connect(&slide, &QTimeLine::finished, this, [this] {
            index = 1 - index;
            if (shown == width())
                shown = 0;
            else
                update();
        });
        connect(&advance, &QTimer::timeout, &slide, &QTimeLine::start);
        advance.start(2000);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        shown = currentShift();
        painter.drawImage(-shown, 0, pictures[index]);
        if (shown > 0)
            painter.drawImage(width() - shown, 0, pictures[1 - index]);
    }

private:
    int currentShift() const
    {
        if (slide.state() != QTimeLine::Running)
            return 0;
        const int pixels = qRound(slide.currentValue() * width());
        return pixels > width() - 3 ? width() : pixels;
    }

    QImage pictures[2];
    int index = 0;
    int shown = 0;
    QTimeLine slide{300};
    QTimer advance;
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("slide"));
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.resize(1280, 768);
    new Slide(&window);
    window.show();
    return app.exec();
}
