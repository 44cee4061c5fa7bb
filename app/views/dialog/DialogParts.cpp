/*
 * Builds the parts that dialogs share. The two button styles differ only in their colours and are
 * values from which the caller makes an AppButton; the close button is a finished widget owned by
 * its parent.
 */
#include "DialogParts.h"

#include "widget/Pictures.h"
#include "widget/Theme.h"

#include <QToolButton>

namespace DialogParts
{

AppButton::Style lightButton(const QString& text, int width, int height)
{
    return {text, 14, width, height, 4, QColor(0xFF2BACB2), QColor(0xFF5CBFC4), QColor(0xFFEEF9F9), QColor(0xFFF7FAFA),
            std::nullopt, {}};
}

AppButton::Style filledButton(const QString& text, int width, int height)
{
    return {text, 14, width, height, 4, Qt::white, Qt::white, QColor(Theme::accent), QColor(0xFF5CBFC4),
            std::nullopt, {}};
}

// The caller still has to name the button, place it and connect its click.
QToolButton* closePicture(const QString& picture, QWidget* parent)
{
    auto* close = new QToolButton(parent);
    close->setCursor(Qt::PointingHandCursor);
    close->setAutoRaise(true);
    close->setIconSize(QSize(16, 16));
    close->setIcon(QIcon(Pictures::pixmap(picture, QSize(16, 16), 2.0)));
    close->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return close;
}

} // namespace DialogParts
