#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include <variant>

// A query parameter's value: absent, text, integer or boolean.
using QueryValue = std::variant<std::monostate, QString, qint64, bool>;
// Query parameters in the caller's order.
using QueryParams = QList<QPair<QString, QueryValue>>;

// "k=v&k2=v2" in the given order, keys and texts form-encoded (a blank becomes "+"), integers in decimal,
// booleans as "true"/"false", an absent value as the bare key.
QString encodeQuery(const QueryParams& params);

// Form encoding of one key or text: letters, digits and "*-._" stay, a blank becomes "+", every other
// byte of the UTF-8 text becomes %XX.
QString formEncode(const QString& text);
