/*
 * Finds interface texts by key for the current locale and keeps Qt's own texts in step with it.
 * One shared object holds the tables, the locale and Qt's translator. A locale change stores the
 * new locale, reloads Qt's texts if that was asked for, and then signals the views to render
 * again.
 */
#include "Translations.h"

#include "AppLocales.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>

namespace
{
// The result points into the caller's list, so it is valid just as long as that list lives
// unchanged.
const QHash<QString, QString>* table(const QList<QPair<QString, QHash<QString, QString>>>& tables, const QString& name)
{
    for (const auto& [tableName, texts] : tables)
        if (tableName == name)
            return &texts;
    return nullptr;
}

const QHash<QString, QString>* lastOfLanguage(const QList<QPair<QString, QHash<QString, QString>>>& tables,
                                              const QString& language)
{
    const QHash<QString, QString>* found = nullptr;
    // No early exit: a later table of the same language replaces an earlier match.
    for (const auto& [tableName, texts] : tables)
        if (tableName.section(QLatin1Char('_'), 0, 0) == language)
            found = &texts;
    return found;
}

QString languageCode(const QLocale& locale)
{
    return locale.name().section(QLatin1Char('_'), 0, 0);
}
} // namespace

Translations& Translations::instance()
{
    static Translations translations;
    return translations;
}

Translations::Translations()
    : tables(Messages::keys()), current(localeOf(AppLocales::zh)), fallback(localeOf(AppLocales::zh))
{
}

QString Translations::text(const QString& key) const
{
    return lookup(tables, key, current, fallback);
}

void Translations::setCurrentLocale(const QLocale& locale)
{
    if (locale == current)
        return;
    current = locale;
    // Runs after the locale is stored, which it reads, and before the signal, so that slots
    // already find Qt's new texts.
    if (followQt)
        loadQtTexts();
    emit localeChanged();
}

void Translations::followWithQtTexts()
{
    followQt = true;
    loadQtTexts();
}

// Installing (or removing) a translator tells every widget to translate itself again.
void Translations::loadQtTexts()
{
    // Removed before loading, so when neither folder has a file the previous language does not
    // stay installed.
    QCoreApplication::removeTranslator(&qtTexts);
    const QString besideProgram = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations"));
    for (const QString& folder : {besideProgram, QLibraryInfo::path(QLibraryInfo::TranslationsPath)}) {
        if (qtTexts.load(current, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(&qtTexts);
            return;
        }
    }
}

QString Translations::lookup(const QList<QPair<QString, QHash<QString, QString>>>& tables, const QString& key,
                             const QLocale& current, const QLocale& fallback)
{
    const QHash<QString, QString>* steps[] = {
        table(tables, current.name()),
        lastOfLanguage(tables, languageCode(current)),
        table(tables, fallback.name()),
        table(tables, languageCode(fallback)),
    };
    // A table without the key passes the search on. For "buy", en_GB has no table of its own and
    // gets "Buy" from en_US; fr_FR falls through to zh_CN and gets "购买".
    for (const auto* texts : steps) {
        if (texts && texts->contains(key))
            return texts->value(key);
    }
    return key;
}
