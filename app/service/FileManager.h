#pragma once

#include <QString>

// Where application icons are saved.
class FileManager
{
public:
    static constexpr auto iconFolderName = "appsIconDic";

    // The icon folder in the application-support folder (no trailing separator), made with its parents
    // when missing; checked on every call, so a folder deleted while the program runs comes back. Empty
    // when the application-support folder is not available or the icon folder cannot be made.
    static QString getAppsIconDic();
};
