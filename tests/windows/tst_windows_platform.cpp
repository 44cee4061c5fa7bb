// The Windows platform services as the program registers them, and what the build links into the program
// (icon, application manifest, version information), on Windows or under Wine.
#include "DeploymentDefaults.h"
#include "DesktopEntries.h"
#include "GlobalBinding.h"
#include "IconWriter.h"
#include "binding/ServiceRegistry.h"
#include "i18n/AppLocales.h"
#include "i18n/Translations.h"
#include "platform/AppSupportDirectory.h"
#include "platform/ApplicationFiles.h"
#include "platform/InterfaceFont.h"
#include "platform/PlatformServices.h"
#include "platform/VersionInfo.h"
#include "widget/Pictures.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <objbase.h>
#include <shlobj.h>
#include <vector>
#include <windows.h>

namespace
{

// The program beside this test (both are in the build's bin folder).
std::wstring programPath()
{
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/netvane_desktop.exe"))
        .toStdWString();
}

// A resource of the program's file, read as a data file; empty when it has none.
QByteArray programResource(LPCWSTR name, LPCWSTR type)
{
    HMODULE module =
        LoadLibraryExW(programPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module)
        return {};
    QByteArray bytes;
    if (HRSRC found = FindResourceW(module, name, type)) {
        if (HGLOBAL loaded = LoadResource(module, found))
            bytes = QByteArray(static_cast<const char*>(LockResource(loaded)),
                               static_cast<int>(SizeofResource(module, found)));
    }
    FreeLibrary(module);
    return bytes;
}

// A shell link to `target` saved as `linkPath`, as Explorer makes them.
bool makeShellLink(const QString& linkPath, const QString& target)
{
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(
            CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, reinterpret_cast<void**>(&link))))
        return false;
    IPersistFile* file = nullptr;
    const bool saved = SUCCEEDED(link->SetPath(QDir::toNativeSeparators(target).toStdWString().c_str())) &&
                       SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
                       SUCCEEDED(file->Save(QDir::toNativeSeparators(linkPath).toStdWString().c_str(), TRUE));
    if (file)
        file->Release();
    link->Release();
    return saved;
}

} // namespace

class TestWindowsPlatform : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("NETVANE"));
        QCoreApplication::setApplicationName(QStringLiteral("netvane_desktop"));
        GlobalBinding::platform(ServiceRegistry::instance());
    }

    void cleanupTestCase() { ServiceRegistry::instance().reset(); }

    // %APPDATA%\NETVANE\netvane_desktop, made on demand, with backslashes throughout.
    void appSupportDirectoryIsTheRoamingAppDataFolder()
    {
        const AppSupportDirectory& folder = ServiceRegistry::instance().find<AppSupportDirectory>();
        const QString appData = QDir::toNativeSeparators(qEnvironmentVariable("APPDATA"));
        QVERIFY(!appData.isEmpty());
        const QString expected = appData + QStringLiteral("\\NETVANE\\netvane_desktop");
        QDir(expected).removeRecursively();
        QCOMPARE(folder.path(), expected);
        QVERIFY(QFileInfo(expected).isDir());
        QCOMPARE(folder.separator(), QStringLiteral("\\"));
        QCOMPARE(folder.filePath(QStringLiteral("appsIconDic")), expected + QStringLiteral("\\appsIconDic"));
        QVERIFY(!folder.path().contains(QLatin1Char('/')));
    }

    void applicationFileRules_data()
    {
        QTest::addColumn<QString>("picked"); // as the file dialog answers
        QTest::addColumn<QString>("native");
        QTest::addColumn<bool>("shortcut");
        QTest::addColumn<bool>("executable");
        QTest::newRow("shortcut") << "C:/Users/me/Desktop/Tool.lnk"
                                  << "C:\\Users\\me\\Desktop\\Tool.lnk" << true << false;
        QTest::newRow("executable") << "D:/tools/app.exe"
                                    << "D:\\tools\\app.exe" << false << true;
        QTest::newRow("twice .exe") << "D:/tools/a.exe.exe"
                                    << "D:\\tools\\a.exe.exe" << false << true;
        QTest::newRow("letter case as written") << "D:/tools/Tool.EXE"
                                                << "D:\\tools\\Tool.EXE" << false << false;
        QTest::newRow("Chinese folder") << "C:/程序/工具.exe"
                                        << "C:\\程序\\工具.exe" << false << true;
        QTest::newRow("desktop entry is neither") << "C:/apps/vim.desktop"
                                                  << "C:\\apps\\vim.desktop" << false << false;
        QTest::newRow("already native") << "C:\\a\\b.lnk"
                                        << "C:\\a\\b.lnk" << true << false;
    }

    void applicationFileRules()
    {
        QFETCH(QString, picked);
        QFETCH(QString, native);
        QFETCH(bool, shortcut);
        QFETCH(bool, executable);
        QCOMPARE(ApplicationFiles::separator(), QLatin1Char('\\'));
        const QString path = ApplicationFiles::nativePath(picked);
        QCOMPARE(path, native);
        const QString name = path.section(QLatin1Char('\\'), -1);
        QCOMPARE(ApplicationFiles::isShortcut(name), shortcut);
        QCOMPARE(ApplicationFiles::isExecutable(path, name), executable);
    }

    // The version the program reports is the one in its file's version information and manifest.
    void versionInformationOfTheProgram()
    {
        QCOMPARE(ServiceRegistry::instance().find<VersionInfo>().version(), QStringLiteral(NETVANE_VERSION));

        const std::wstring program = programPath();
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
        QVERIFY2(size > 0, "the program has no version information");
        std::vector<char> block(size);
        QVERIFY(GetFileVersionInfoW(program.c_str(), 0, size, block.data()));
        wchar_t* text = nullptr;
        UINT length = 0;
        QVERIFY(VerQueryValueW(
            block.data(), L"\\StringFileInfo\\080404b0\\FileVersion", reinterpret_cast<void**>(&text), &length));
        QCOMPARE(QString::fromWCharArray(text), QStringLiteral(NETVANE_VERSION));
        VS_FIXEDFILEINFO* fixed = nullptr;
        QVERIFY(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        const QString numbers = QStringLiteral("%1.%2.%3")
                                    .arg(HIWORD(fixed->dwFileVersionMS))
                                    .arg(LOWORD(fixed->dwFileVersionMS))
                                    .arg(HIWORD(fixed->dwFileVersionLS));
        QCOMPARE(numbers, QStringLiteral(NETVANE_VERSION));
    }

    void manifestAndIconAreLinkedIn()
    {
        const QByteArray manifest = programResource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
        QVERIFY2(!manifest.isEmpty(), "no application manifest");
        QVERIFY(manifest.contains("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")); // Windows 10
        QVERIFY(manifest.contains("PerMonitorV2"));
        QVERIFY(manifest.contains("version=\"" NETVANE_VERSION ".0\""));
        QVERIFY2(!programResource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)).isEmpty(), "no icon"); // RT_GROUP_ICON
    }

    // The process-proxy component resolves the ".lnk" files dropped on the per-application page ("getRealPath").
    void shortcutsResolveThroughTheComponent()
    {
        QVERIFY(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        QTemporaryDir folder;
        const QString target =
            QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + "/netvane_desktop.exe");
        const QString link = QDir::toNativeSeparators(folder.filePath("网络 工具.lnk"));
        QVERIFY(makeShellLink(link, target));
        CoUninitialize();
        QCOMPARE(px_process::realPath(link).toLower(), target.toLower());
        QCOMPARE(px_process::realPath(QDir::toNativeSeparators(folder.filePath("absent.lnk"))), QString());
        QCOMPARE(px_process::realPath(target), QString()); // not a shortcut
    }

    // Its icons ("saveWinIcon") are the ones the shell shows: the program's own icon, and for a program
    // without one (this test) the shell's generic one, each as a 64 x 64 PNG.
    void iconsComeFromTheShell()
    {
        QTemporaryDir folder;
        const QString program =
            QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + "/netvane_desktop.exe");
        const QString plain = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        QCOMPARE(px_process::saveIcon(program, folder.filePath("a_icon.png")), px_process::iconWritten);
        QCOMPARE(px_process::saveIcon(plain, folder.filePath("b_icon.png")), px_process::iconWritten);
        const QImage own(folder.filePath("a_icon.png"));
        QCOMPARE(own.size(), QSize(64, 64));
        // The teal of the program's icon, left of its letter.
        const QColor teal = own.pixelColor(10, 32);
        QVERIFY2(std::abs(teal.red() - 0x2b) + std::abs(teal.green() - 0xac) + std::abs(teal.blue() - 0xb2) < 24,
                 qPrintable(teal.name()));
        QVERIFY(own != QImage(folder.filePath("b_icon.png")));
        QCOMPARE(px_process::saveIcon(folder.filePath("absent.exe"), folder.filePath("c_icon.png")),
                 px_process::sourceUnreadable);
    }

    // The interface font itself draws the Chinese texts: Microsoft YaHei, or where it is missing a font of the
    // machine that writes Simplified Chinese.
    // The carousel's pictures are downloads, WebP among them, and the program's folder has no Qt plug-in for
    // WebP: the program decodes it itself.
    void downloadedWebpPicturesDecode()
    {
        QDirIterator it(QStringLiteral(":/images"), {QStringLiteral("*.webp")});
        QVERIFY(it.hasNext());
        const QString path = it.next();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QImage picture = Pictures::fromData(file.readAll());
        QVERIFY(!picture.isNull());
        // The same picture as the program's own pictures of that name, at its size.
        const QImage own = Pictures::pixmap(path.mid(2), picture.size()).toImage();
        QCOMPARE(own.convertToFormat(QImage::Format_ARGB32), picture.convertToFormat(QImage::Format_ARGB32));
    }

    void interfaceFontWritesChinese()
    {
        if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
            QSKIP("no font of this machine writes Simplified Chinese");
        applyInterfaceFont();
        const QFont font = QApplication::font();
        const QString family = QFontInfo(font).family();
        QVERIFY2(QFontDatabase::families(QFontDatabase::SimplifiedChinese).contains(family), qPrintable(family));
        const QFontMetrics metrics(font);
        for (const QChar c : QStringLiteral("一键连接登录账号断开"))
            QVERIFY2(metrics.inFont(c), qPrintable(family));
    }

    // Qt's own texts (its dialogs' buttons) follow the program's language from the files beside it.
    void qtTextsFollowTheLanguage()
    {
        QVERIFY(QFileInfo::exists(QCoreApplication::applicationDirPath() + "/translations/qtbase_zh_CN.qm"));
        Translations::instance().followWithQtTexts();
        Translations::instance().setCurrentLocale(localeOf(AppLocales::zh));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
        Translations::instance().setCurrentLocale(localeOf(AppLocales::en));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        Translations::instance().setCurrentLocale(localeOf(AppLocales::zh));
    }
};

QTEST_MAIN(TestWindowsPlatform)
#include "tst_windows_platform.moc"
