#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

// The program's pictures, by the names the screens use ("images/dialog_close.webp").
namespace Pictures
{

// The picture at a logical size, sharp at the given device pixel ratio. Null when there is no such picture.
QPixmap pixmap(const QString& name, QSize size, qreal devicePixelRatio = 1.0);

// A picture from its bytes, as a download brings it: WebP decoded by libwebp itself (the Windows program ships
// no Qt plug-in for it), other formats by Qt's readers. Null when the bytes are no picture it can read.
QImage fromData(const QByteArray& bytes);

// The picture as a one-colour silhouette (vector icons that follow a text colour).
QPixmap tinted(const QString& name, QSize size, const QColor& color, qreal devicePixelRatio = 1.0);

} // namespace Pictures
