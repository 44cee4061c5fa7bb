#pragma once

#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QString>

// The program's pictures, by the names the screens use ("images/dialog_close.webp").
namespace Pictures
{

// The picture at a logical size, sharp at the given device pixel ratio. Null when there is no such picture.
QPixmap pixmap(const QString& name, QSize size, qreal devicePixelRatio = 1.0);

// The picture as a one-colour silhouette (vector icons that follow a text colour).
QPixmap tinted(const QString& name, QSize size, const QColor& color, qreal devicePixelRatio = 1.0);

} // namespace Pictures
