#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

// A JSON object body whose keys keep the caller's order (QJsonObject sorts them).
using JsonFields = QList<QPair<QString, QJsonValue>>;

// The compact JSON text of the object, keys in order.
QByteArray toJsonText(const JsonFields& fields);
// The same fields as a QJsonObject (its keys sorted), to nest in other JSON values.
QJsonObject toJsonObject(const JsonFields& fields);
