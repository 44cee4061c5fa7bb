/*
 * Leads from a shortcut to the program it starts, and from a program back to the icon name of its
 * application entry. Both directions share one chain: entryKeys reads the entry, programWord takes
 * the first word of its Exec value, and resolveProgram turns that into the path of an existing
 * program. An empty string means failure at each step and passes through the next one, so the
 * callers need no checks in between. Nothing is cached; each lookup reads the files again.
 */
#include "DesktopEntries.h"

#ifdef Q_OS_WIN
#include "WindowsShell.h"
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace px_process
{
namespace
{

// The keys of the [Desktop Entry] group. Written by hand: QSettings reads ';' as a comment and
// rewrites escapes, which desktop files use differently.
QHash<QString, QString> entryKeys(const QString& path)
{
    QHash<QString, QString> keys;
    QFile file(path);
    // A file over 1 MiB gives no keys, the same answer as one that cannot be opened.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > 1024 * 1024)
        return keys;
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Later groups, such as one for an extra action, can hold an Exec= of their own;
            // leaving the main group here keeps them from replacing the program's.
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (inEntry && equals > 0 && !line.startsWith(QLatin1Char('#')))
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return keys;
}

// The first word of an Exec= value; double quotes group, a backslash escapes the next character.
QString programWord(const QString& exec)
{
    QString word;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (c == QLatin1Char('"')) {
            // The quotes themselves are dropped: "/opt/My App/run" %U in the value gives /opt/My
            // App/run.
            quoted = !quoted;
        } else if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
            word += exec[++i];
        } else if (c.isSpace() && !quoted) {
            if (!word.isEmpty())
                break;
        } else {
            word += c;
        }
    }
    // A value that begins with a field code names no program.
    return word.startsWith(QLatin1Char('%')) ? QString() : word;
}

QString resolveProgram(const QString& word)
{
    if (word.isEmpty())
        return {};
    if (QDir::isAbsolutePath(word))
        return QFileInfo(word).isFile() ? QDir::cleanPath(word) : QString();
    // A relative path with a slash would depend on the current directory, so it is refused.
    if (word.contains(QLatin1Char('/')))
        return {};
    return QStandardPaths::findExecutable(word);
}

} // namespace

QString desktopTarget(const QString& desktopFile)
{
    return resolveProgram(programWord(entryKeys(desktopFile).value(QStringLiteral("Exec"))));
}

QString realPath(const QString& linkFilePath)
{
#ifdef Q_OS_WIN
    if (linkFilePath.contains(QLatin1String(".lnk")))
        return shellLinkTarget(linkFilePath);
#endif
    const QFileInfo info(linkFilePath);
    if (linkFilePath.endsWith(QLatin1String(".desktop")) && info.isFile())
        return desktopTarget(linkFilePath);
    if (info.isSymLink())
        return info.canonicalFilePath();
    return {};
}

QStringList dataFolders()
{
    return QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
}

QString iconNameFor(const QString& executable)
{
    // Both sides are compared as canonical paths, so an entry that names a symbolic link still
    // matches the program behind it.
    const QString wanted = QFileInfo(executable).canonicalFilePath();
    for (const QString& folder : dataFolders()) {
        const QDir applications(folder + QStringLiteral("/applications"));
        for (const QFileInfo& entry : applications.entryInfoList({QStringLiteral("*.desktop")}, QDir::Files)) {
            const QHash<QString, QString> keys = entryKeys(entry.filePath());
            const QString program = resolveProgram(programWord(keys.value(QStringLiteral("Exec"))));
            if (!program.isEmpty() && QFileInfo(program).canonicalFilePath() == wanted &&
                !keys.value(QStringLiteral("Icon")).isEmpty())
                return keys.value(QStringLiteral("Icon"));
        }
    }
    return {};
}

} // namespace px_process
