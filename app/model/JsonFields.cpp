#include "JsonFields.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace
{
// Qt writes JSON text only for whole documents: a one-element array gives a value's text.
QByteArray valueText(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}
} // namespace

QByteArray toJsonText(const JsonFields& fields)
{
    QByteArray text = "{";
    for (const auto& [key, value] : fields) {
        if (text.size() > 1)
            text += ',';
        text += valueText(key) + ':' + valueText(value);
    }
    return text + '}';
}

QJsonObject toJsonObject(const JsonFields& fields)
{
    QJsonObject object;
    for (const auto& [key, value] : fields)
        object.insert(key, value);
    return object;
}
