/*
 * Turns parameters into the text of a form-encoded query. Keys and texts pass through the
 * byte-wise encoder; numbers and booleans consist of unreserved characters and are appended
 * directly.
 */
#include "QueryEncoding.h"

#include <QStringList>

QString formEncode(const QString& text)
{
    // Written out because QUrl's encoders follow RFC 3986 ("~" kept, "*" escaped, no "+" for blanks),
    // not the form encoding the service reads.
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    const QByteArray bytes = text.toUtf8();
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and
        // index outside the digit table below.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '*' || byte == '-' || byte == '.' || byte == '_') {
            out += QLatin1Char(c);
        } else if (byte == ' ') {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            // High half first, then low: "é" is the bytes C3 A9 and becomes "%C3%A9".
            out += QLatin1Char(hex[byte >> 4]);
            out += QLatin1Char(hex[byte & 0x0f]);
        }
    }
    return out;
}

QString encodeQuery(const QueryParams& params)
{
    // Repeated keys are all kept, and an empty text still gets its "=": q="a b", page=2 and an
    // absent x give "q=a+b&page=2&x".
    QStringList parts;
    for (const auto& [key, value] : params) {
        const QString name = formEncode(key);
        if (std::holds_alternative<std::monostate>(value))
            parts << name;
        else if (const auto* text = std::get_if<QString>(&value))
            parts << name + QLatin1Char('=') + formEncode(*text);
        else if (const auto* number = std::get_if<qint64>(&value))
            parts << name + QLatin1Char('=') + QString::number(*number);
        else
            parts << name + QLatin1Char('=') + (std::get<bool>(value) ? QStringLiteral("true") : QStringLiteral("false"));
    }
    return parts.join(QLatin1Char('&'));
}
