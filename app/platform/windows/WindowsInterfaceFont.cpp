#include "platform/InterfaceFont.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

// Chinese Windows draws its interfaces in Microsoft YaHei (the "UI" cut since Windows 8), and so does the
// program, at the system's size. Where neither is installed (a Windows without the Chinese fonts, or Wine,
// which draws with the machine's own fonts), the first installed family that writes Simplified Chinese
// stands in, so that the Chinese texts never fall to a font without them. Nothing changes when no font
// covers Chinese.
void applyInterfaceFont()
{
    QStringList families;
    for (const QString& preferred : {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei")}) {
        if (QFontDatabase::hasFamily(preferred))
            families.append(preferred);
    }
    if (families.isEmpty()) {
        // Names starting with "@" are the vertical-writing faces.
        for (const QString& family : QFontDatabase::families(QFontDatabase::SimplifiedChinese)) {
            if (!family.startsWith(QLatin1Char('@')) && !QFontDatabase::isPrivateFamily(family)) {
                families.append(family);
                break;
            }
        }
    }
    if (families.isEmpty())
        return;
    QFont font = QApplication::font();
    font.setFamilies(families);
    QApplication::setFont(font);
}
