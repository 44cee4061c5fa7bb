#include "Theme.h"

#include "i18n/Translations.h"

#include <QLabel>

namespace Theme
{

QString styleSheet()
{
    const QString accentName = QColor(accent).name();
    const QString tabName = QColor(tabText).name();
    // Tabs: centred, 16 px labels, the selected one in the accent colour over a 2 px accent line; no
    // hover or press highlight. Text buttons (flat push buttons) never highlight either.
    return QStringLiteral("QTabWidget::tab-bar { alignment: center; }"
                          "QTabBar::tab { background: transparent; border: none; color: %2; font-size: 16px;"
                          " padding: 8px 16px; }"
                          "QTabBar::tab:selected { color: %1; border-bottom: 2px solid %1; }"
                          "QTabBar::tab:hover, QTabBar::tab:pressed { background: transparent; }"
                          "QPushButton[flat=\"true\"] { background: transparent; border: none; }"
                          "QPushButton[flat=\"true\"]:hover, QPushButton[flat=\"true\"]:pressed"
                          " { background: transparent; border: none; }")
        .arg(accentName, tabName);
}

QLabel* label(const QString& text, int pixels, const QString& color, QWidget* parent)
{
    auto* shown = new QLabel(text, parent);
    shown->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(color).arg(pixels));
    return shown;
}

QLabel* translatedLabel(const char* key, int pixels, const QString& color, QWidget* parent)
{
    QLabel* shown = label(QString(), pixels, color, parent);
    followLanguage(shown, [shown, key] { shown->setText(translate(key)); });
    return shown;
}

} // namespace Theme
