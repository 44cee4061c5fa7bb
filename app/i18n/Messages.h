#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

// The translation tables: "zh_CN" and "en_US", in that order, each mapping the same keys to texts.
class Messages
{
public:
    // Builds the tables afresh on every call; the program asks once.
    static QList<QPair<QString, QHash<QString, QString>>> keys();
};
