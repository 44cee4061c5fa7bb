#pragma once

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <optional>

// Files dropped anywhere on the window: the window reports each drop here, with the dropped paths.
class FileDrops : public QObject
{
    Q_OBJECT

public:
    // The registry's one instance, made at its first use: for the program's top and tests; lower layers are
    // given it.
    static FileDrops& to();

signals:
    void filesDropped(const QStringList& paths);
};

// The system's file-open dialog for one program file. The widget layer installs it; tests install a fake
// that answers.
class FilePicker
{
public:
    virtual ~FilePicker() = default;
    // The picked file's path; none when the user cancels.
    virtual QCoro::Task<std::optional<QString>> pickExecutable() = 0;
};
