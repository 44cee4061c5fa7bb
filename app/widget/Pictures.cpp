#include "Pictures.h"

#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <webp/decode.h>

namespace Pictures
{

namespace
{
QString resourcePath(const QString& name)
{
    return QStringLiteral(":/") + name;
}

// WebP decoded by libwebp itself: through QImageReader the first picture would have Qt look through every
// image-format plug-in and load the WebP one with its two libraries, a millisecond of the start (and the
// Windows program ships no such plug-in). The result is what that plug-in gives (unpremultiplied ARGB32,
// which is BGRA in memory on the little-endian machines the program runs on).
QImage decodeWebp(const QByteArray& data)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    int width = 0;
    int height = 0;
    if (!WebPGetInfo(bytes, size_t(data.size()), &width, &height))
        return {};
    QImage image(width, height, QImage::Format_ARGB32);
    if (image.isNull() || !WebPDecodeBGRAInto(bytes, size_t(data.size()), image.bits(), size_t(image.sizeInBytes()),
                                              int(image.bytesPerLine())))
        return {};
    return image;
}

// The program's own WebP pictures, scaled as QImageReader scales.
QImage decodeWebp(const QString& path, QSize pixels)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QImage image = decodeWebp(file.readAll());
    if (!image.isNull() && image.size() != pixels)
        image = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QString cacheKey(const QString& name, QSize size, qreal ratio, const QColor& color)
{
    return QStringLiteral("%1@%2x%3@%4#%5").arg(name).arg(size.width()).arg(size.height()).arg(ratio).arg(color.rgba());
}
} // namespace

QImage fromData(const QByteArray& bytes)
{
    // A WebP file is a RIFF container of the form "WEBP".
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        return decodeWebp(bytes);
    return QImage::fromData(bytes);
}

QPixmap pixmap(const QString& name, QSize size, qreal devicePixelRatio)
{
    const QString key = cacheKey(name, size, devicePixelRatio, QColor());
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;

    const QSize pixels = size * devicePixelRatio;
    QImage image;
    if (name.endsWith(QLatin1String(".svg"))) {
        QSvgRenderer renderer(resourcePath(name));
        if (!renderer.isValid())
            return {};
        image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
    } else if (name.endsWith(QLatin1String(".webp"))) {
        image = decodeWebp(resourcePath(name), pixels);
        if (image.isNull())
            return {};
    } else {
        QImageReader reader(resourcePath(name));
        reader.setScaledSize(pixels);
        image = reader.read();
        if (image.isNull())
            return {};
    }
    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, result);
    return result;
}

QPixmap tinted(const QString& name, QSize size, const QColor& color, qreal devicePixelRatio)
{
    const QString key = cacheKey(name, size, devicePixelRatio, color);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    QPixmap result = pixmap(name, size, devicePixelRatio);
    if (result.isNull())
        return result;
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(), size), color);
    painter.end();
    QPixmapCache::insert(key, result);
    return result;
}

} // namespace Pictures
