#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QWidget;

// The program's colours and the style of Qt's own tab bars and text buttons.
namespace Theme
{

inline constexpr QRgb accent = 0xFF2BACB2;
// The interface's dark text (labels, tab titles, chart axes).
inline constexpr QRgb text = 0xFF303F40;
// The thin lines that divide the window's parts.
inline constexpr QRgb divider = 0xFFE6E9EA;

// The tab bars' look: centred 16 px labels, the selected one in the accent colour over a 2 px accent
// line, no hover or press highlight; each tab at least `tabWidth` wide when given, and wider by as much
// as its label is longer than four characters (4 px of padding above and below).
QString tabBarStyleSheet(int tabWidth = 0);

// A widget's text in a colour and a pixel size (0: the size it has), through its font and palette. A style
// sheet would have Qt's style-sheet style polish and paint the widget, which the first frame pays for.
void setText(QWidget* widget, int pixels, const QColor& color);

// A one-pixel horizontal line in the divider colour.
QWidget* dividerLine(QWidget* parent);

// A tooltip that shows `text` exactly as it is (a tooltip that looks like HTML would be rendered).
QString plainToolTip(const QString& text);

// Shows `text` in `label`, cut with an ellipsis at `width` pixels; a cut text has the whole one as its tooltip.
void setElidedText(QLabel* label, const QString& text, int width);

// A plain text label (service data is shown as it is, never as markup) in a colour ("#303F40") and a
// pixel size.
QLabel* label(const QString& text, int pixels, const QString& color, QWidget* parent);
// The same for the text of a translation key, following changes of the language.
QLabel* translatedLabel(const char* key, int pixels, const QString& color, QWidget* parent);

} // namespace Theme
