#pragma once

#include <QString>

namespace sandbox
{

// Account passwords are kept only as salted PBKDF2-SHA256 hashes:
// "pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>".
QString hashPassword(const QString& password);
bool verifyPassword(const QString& password, const QString& stored);

} // namespace sandbox
