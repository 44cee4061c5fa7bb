#pragma once

#include "Messages.h"

#include <QLocale>
#include <QObject>
#include <QString>
#include <QTranslator>

#include <functional>

// The translation lookup: texts by key for the current locale, with Chinese (China) as the fallback.
// The current locale starts as Chinese (China) whatever the system says; only a change of the
// system's languages while the program runs moves it, and `localeChanged` tells every text shown by
// key to render again.
class Translations : public QObject
{
    Q_OBJECT

public:
    static Translations& instance();

    QString text(const QString& key) const;
    const QLocale& currentLocale() const { return current; }
    void setCurrentLocale(const QLocale& locale);
    // From now on Qt's own texts (its dialogs' buttons and labels) are in the current language too, from
    // Qt's translations: beside the program, else where Qt keeps them. Without them they stay English.
    void followWithQtTexts();
    bool hasQtTexts() const { return !qtTexts.isEmpty(); }

    // The five steps: the table of language_COUNTRY, then the last table of the language, then the
    // fallback's table, then the fallback language's table, then the key itself.
    static QString lookup(const QList<QPair<QString, QHash<QString, QString>>>& tables, const QString& key,
                          const QLocale& current, const QLocale& fallback);

signals:
    void localeChanged();

private:
    Translations();

    QList<QPair<QString, QHash<QString, QString>>> tables;
    void loadQtTexts();

    QLocale current;
    QLocale fallback;
    bool followQt = false;
    QTranslator qtTexts;
};

// The text of a key in the current locale.
inline QString translate(const char* key)
{
    return Translations::instance().text(QString::fromLatin1(key));
}

// Runs `apply` now and again after every change of language, for as long as `owner` lives: how a text
// shown by key follows the language.
inline void followLanguage(QObject* owner, const std::function<void()>& apply)
{
    apply();
    QObject::connect(&Translations::instance(), &Translations::localeChanged, owner, apply);
}
