#pragma once

#include <QList>
#include <QLocale>

// The languages the program has texts for, in the order it offers them.
enum class AppLocales
{
    zh,
    en,
};

inline QLocale localeOf(AppLocales member)
{
    switch (member) {
    case AppLocales::zh:
        return QLocale(QLocale::Chinese, QLocale::China);
    case AppLocales::en:
        return QLocale(QLocale::English, QLocale::UnitedStates);
    }
    return QLocale(QLocale::Chinese, QLocale::China);
}

inline QList<QLocale> supportedLocales()
{
    return {localeOf(AppLocales::zh), localeOf(AppLocales::en)};
}
