#pragma once

#include <QColor>
#include <QString>

// The program's colours and the style of Qt's own tab bars and text buttons.
namespace Theme
{

inline constexpr QRgb accent = 0xFF2BACB2;
inline constexpr QRgb tabText = 0xFF303F40;

QString styleSheet();

} // namespace Theme
