/*
 * Puts the shared colours into a tab bar style sheet and into the fonts and palettes of single
 * widgets. The label makers build on each other: translatedLabel() starts from an empty label(),
 * which is styled by setText(), and leaves the wording to a callback that looks the key up again.
 */
#include "Theme.h"

#include "Panel.h"
#include "i18n/Translations.h"

#include <QLabel>
#include <QPalette>
#include <QTextDocument>

#include <algorithm>

namespace Theme
{

QString tabBarStyleSheet(int tabWidth)
{
    const QString accentName = QColor(accent).name();
    // Sized for a label of four 16 px characters, centred; a longer one (English) keeps the same margin
    // each side, so that what sits at a tab's end stays clear of its label.
    const int label = 4 * 16;
    // A tabWidth of 100 gives a margin of 18 and a min-width of 64, which add up to 100 again. At
    // 64 or below the margin is 0 and min-width is tabWidth itself.
    const int margin = std::max(0, tabWidth - label) / 2;
    const QString box = tabWidth > 0 ? QStringLiteral("min-width: %1px; padding: 4px %2px;").arg(tabWidth - 2 * margin).arg(margin)
                                     : QStringLiteral("padding: 8px 16px;");
    return QStringLiteral("QTabBar::tab { background: transparent; border: none; color: %2; font-size: 16px; %3 }"
                          "QTabBar::tab:selected { color: %1; border-bottom: 2px solid %1; }"
                          "QTabBar::tab:hover, QTabBar::tab:pressed { background: transparent; }")
        .arg(accentName, QColor(text).name(), box);
}

void setText(QWidget* widget, int pixels, const QColor& color)
{
    if (pixels > 0) {
        QFont font = widget->font();
        font.setPixelSize(pixels);
        widget->setFont(font);
    }
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

QWidget* dividerLine(QWidget* parent)
{
    auto* line = new Panel(QColor(divider), 0, parent);
    line->setFixedHeight(1);
    return line;
}

QString plainToolTip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    // Once escaped, the markup shows as typed; the pre style keeps its spaces and line breaks.
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped());
}

void setElidedText(QLabel* label, const QString& text, int width)
{
    const QString shown = label->fontMetrics().elidedText(text, Qt::ElideRight, width);
    label->setText(shown);
    // Text that fits clears the tooltip, so none is left over from an earlier, longer text.
    label->setToolTip(shown == text ? QString() : plainToolTip(text));
}

QLabel* label(const QString& text, int pixels, const QString& color, QWidget* parent)
{
    auto* shown = new QLabel(parent);
    shown->setTextFormat(Qt::PlainText);
    shown->setText(text);
    setText(shown, pixels, QColor(color));
    return shown;
}

QLabel* translatedLabel(const char* key, int pixels, const QString& color, QWidget* parent)
{
    QLabel* shown = label(QString(), pixels, color, parent);
    // Only the pointer is captured, so the key must outlive the callback, as a string literal
    // does.
    followLanguage(shown, [shown, key] { shown->setText(translate(key)); });
    return shown;
}

} // namespace Theme
