#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QWidget;

// The program's colours and the style of Qt's own tab bars and text buttons.
namespace Theme
{

inline constexpr QRgb accent = 0xFF2BACB2;
inline constexpr QRgb tabText = 0xFF303F40;

QString styleSheet();

// A plain text label in a colour ("#303F40") and a pixel size.
QLabel* label(const QString& text, int pixels, const QString& color, QWidget* parent);
// The same for the text of a translation key, following changes of the language.
QLabel* translatedLabel(const char* key, int pixels, const QString& color, QWidget* parent);

} // namespace Theme
