// Build tool: renders an SVG picture to a lossless WebP at twice its own size, so the picture stays
// sharp on 2x screens and scales down cleanly on 1x ones. An output named ".ico" is the Windows program
// icon instead (the same rendering, one 32-bit image).
//   svg2webp <input.svg> <output.webp|output.ico>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: svg2webp <input.svg> <output.webp|output.ico>\n");
        return 2;
    }
    // A build machine has no display; the offscreen platform gives the fonts that SVG text needs.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QSvgRenderer renderer{QString::fromLocal8Bit(argv[1])};
    if (!renderer.isValid()) {
        std::fprintf(stderr, "svg2webp: cannot read %s\n", argv[1]);
        return 1;
    }
    QImage image(renderer.defaultSize() * 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();

    const QString output = QString::fromLocal8Bit(argv[2]);
    const bool icon = output.endsWith(QLatin1String(".ico"));
    QImageWriter writer(output, icon ? "ico" : "webp");
    if (!icon)
        writer.setQuality(100); // 100 selects lossless WebP
    if (!writer.write(image)) {
        std::fprintf(stderr, "svg2webp: cannot write %s: %s\n", argv[2], qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
