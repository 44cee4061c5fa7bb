/*
 * Checks the two text tables and the lookup, which tries the exact locale, then the language, then
 * a fallback locale, and at last returns the key itself. The lookup tests pass tables, locale and
 * fallback in as arguments. The last test works on the shared Translations object instead and has
 * to leave it in Chinese.
 */
#include "i18n/AppLocales.h"
#include "i18n/Messages.h"
#include "i18n/Translations.h"

#include <QSignalSpy>
#include <QTest>

class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void tablesHoldTheSameKeysInOrder()
    {
        const auto tables = Messages::keys();
        QCOMPARE(tables.size(), 2);
        QCOMPARE(tables.at(0).first, QStringLiteral("zh_CN"));
        QCOMPARE(tables.at(1).first, QStringLiteral("en_US"));
        // Adding or removing a key means changing this number as well as both tables.
        QCOMPARE(tables.at(0).second.size(), 53);
        QCOMPARE(tables.at(0).second.keys().toVector(), tables.at(1).second.keys().toVector());
    }

    void lookupByLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("zh_CN") << "zh_CN" << "register_success" << "注册";
        QTest::newRow("en_US") << "en_US" << "process_proxy" << "Process proxy";
        // The blank at the start belongs to the text, so the lookup must not trim it.
        QTest::newRow("en_US leading blank") << "en_US" << "register_tips" << " New user registration can get up to";
        // There is no en_GB table, so the shared language leads to en_US. French matches neither
        // table and gets the Chinese text.
        QTest::newRow("en_GB through the language") << "en_GB" << "logout" << "Logout";
        QTest::newRow("fr_FR to the fallback") << "fr_FR" << "sure" << "确定";
        QTest::newRow("missing key is the key") << "zh_CN" << "no_such_key" << "no_such_key";
        QTest::newRow("quotes kept") << "en_US" << "proxy_all_title"
                                     << "Global proxy: \"proxy\" the network connection of all applications in the entire system";
    }

    void lookupByLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, key);
        QFETCH(QString, text);
        QCOMPARE(Translations::lookup(Messages::keys(), key, QLocale(locale), localeOf(AppLocales::zh)), text);
    }

    void startsChineseAndTellsViewsOfAChange()
    {
        Translations& translations = Translations::instance();
        QCOMPARE(translate("login"), QStringLiteral("登录"));
        QSignalSpy changed(&translations, &Translations::localeChanged);
        translations.setCurrentLocale(QLocale(QStringLiteral("en_US")));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(translate("login"), QStringLiteral("Login"));
        translations.setCurrentLocale(QLocale(QStringLiteral("en_US")));
        // Setting the locale that is already current sends no signal, so the count stays at 1 and
        // views are not rebuilt for nothing.
        QCOMPARE(changed.count(), 1);
        // The object outlives this test, so its starting language is put back.
        translations.setCurrentLocale(localeOf(AppLocales::zh));
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
