#include "Pictures.h"

#include <QImageReader>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace Pictures
{

namespace
{
QString resourcePath(const QString& name)
{
    return QStringLiteral(":/") + name;
}

QString cacheKey(const QString& name, QSize size, qreal ratio, const QColor& color)
{
    return QStringLiteral("%1@%2x%3@%4#%5").arg(name).arg(size.width()).arg(size.height()).arg(ratio).arg(color.rgba());
}
} // namespace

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
