/*
 * Points file descriptor 1 at a file, then restores it and returns the file's text.
 */
#pragma once

#include <QFile>
#include <QString>

#include <cstdio>
#include <unistd.h>

// Captures what this process writes to standard output, from construction until finish().
class StdoutCapture
{
public:
    explicit StdoutCapture(const QString& path) : path(path)
    {
        // Text still buffered from before would otherwise land in the file.
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        std::FILE* file = std::fopen(qPrintable(path), "w");
        dup2(fileno(file), STDOUT_FILENO);
        std::fclose(file);
    }

    QString finish()
    {
        // Buffered text must reach the file before descriptor 1 is switched back.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

private:
    QString path;
    int saved;
};
