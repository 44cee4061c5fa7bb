/*
 * Stands in for the platform's application-support lookup, with a folder and a separator given by
 * the test.
 */
#pragma once

#include "base/AtomicFile.h"
#include "platform/AppSupportDirectory.h"

// An application-support directory in a folder the test chose.
class FolderAppSupportDirectory : public AppSupportDirectory
{
public:
    explicit FolderAppSupportDirectory(QString folder, QString separatorText = QStringLiteral("/"))
        : folder(std::move(folder)), separatorText(std::move(separatorText))
    {
    }

    // Ensures the folder on each call; an empty path tells the caller that this failed.
    QString path() const override { return AtomicFile::ensureFolder(folder) ? folder : QString(); }
    QString separator() const override { return separatorText; }

private:
    QString folder;
    QString separatorText;
};
