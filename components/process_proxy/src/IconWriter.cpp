/*
 * Writes a small square PNG for a program. saveIcon checks the executable, asks for its picture,
 * and draws a monogram when there is none. On Windows the picture comes from the shell; elsewhere
 * the entry's icon name is looked up as a file and rendered. A null image means "no picture" all
 * along the way, so a missing, unreadable or undecodable icon ends in the monogram and not in an
 * error.
 */
#include "IconWriter.h"

#include "DesktopEntries.h"

#ifdef Q_OS_WIN
#include "WindowsShell.h"
#endif

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QSvgRenderer>

namespace px_process
{
namespace
{

constexpr int side = 64;
constexpr QRgb accent = 0xFF2BACB2;

// Declared ahead because render, which stands above the definition, uses it.
QImage fitted(const QImage& source);

#ifndef Q_OS_WIN
// The icon file of a theme name: the largest hicolor size first, then the pixmaps folder.
QString iconFile(const QString& name)
{
    if (name.isEmpty())
        return {};
    // An entry may give its icon as an absolute path; that file is used or nothing, without a
    // search of the theme folders.
    if (QDir::isAbsolutePath(name))
        return QFileInfo(name).isFile() ? name : QString();
    static const QStringList sizes{QStringLiteral("scalable"),
                                   QStringLiteral("512x512"),
                                   QStringLiteral("256x256"),
                                   QStringLiteral("128x128"),
                                   QStringLiteral("64x64"),
                                   QStringLiteral("48x48"),
                                   QStringLiteral("32x32")};
    static const QStringList types{QStringLiteral(".png"), QStringLiteral(".svg"), QStringLiteral(".xpm")};
    // The folder counts before the size: a 32x32 icon in the user's own folder wins over a
    // scalable one in a system folder.
    for (const QString& folder : dataFolders()) {
        for (const QString& size : sizes) {
            for (const QString& type : types) {
                const QString path = QStringLiteral("%1/icons/hicolor/%2/apps/%3%4").arg(folder, size, name, type);
                if (QFileInfo(path).isFile())
                    return path;
            }
        }
        for (const QString& type : types) {
            const QString path = QStringLiteral("%1/pixmaps/%2%3").arg(folder, name, type);
            if (QFileInfo(path).isFile())
                return path;
        }
    }
    return {};
}

// An SVG is drawn straight at the final size, which keeps it sharp; other formats are decoded
// first and then scaled by fitted.
QImage render(const QString& path)
{
    if (path.isEmpty())
        return {};
    if (!path.endsWith(QLatin1String(".svg")))
        return fitted(QImage(path));
    QSvgRenderer svg(path);
    if (!svg.isValid())
        return {};
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, side, side));
    return image;
}
#endif

// A picture scaled into the icon's square, centred; null for a null picture.
QImage fitted(const QImage& source)
{
    if (source.isNull())
        return {};
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage scaled = source.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // A 128 x 64 source is scaled to 64 x 32 and drawn at (0, 16), with transparent bands above
    // and below.
    painter.drawImage((side - scaled.width()) / 2, (side - scaled.height()) / 2, scaled);
    return image;
}

QImage monogram(const QString& fileName)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, side, side), 12, 12);
    painter.fillPath(shape, QColor::fromRgba(accent));
    QFont font = painter.font();
    font.setPixelSize(34);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // "editor" gives "E".
    const QString letter = fileName.isEmpty() ? QStringLiteral("?") : fileName.left(1).toUpper();
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, letter);
    return image;
}

} // namespace

IconResult saveIcon(const QString& executable, const QString& pngPath)
{
    const QFileInfo source(executable);
    // Checked before any drawing, so that a missing program is reported and does not get a
    // monogram.
    if (!source.isFile() || !source.isReadable())
        return sourceUnreadable;
#ifdef Q_OS_WIN
    // The icon Windows shows for the program.
    QImage image = fitted(shellIcon(executable));
#else
    QImage image = render(iconFile(iconNameFor(executable)));
#endif
    if (image.isNull())
        image = monogram(source.fileName());
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
    // leaves an earlier icon as it was. The format is named because a device, unlike a path, has
    // no suffix to tell it by.
    QSaveFile file(pngPath);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit())
        return targetUnwritable;
    return iconWritten;
}

} // namespace px_process
