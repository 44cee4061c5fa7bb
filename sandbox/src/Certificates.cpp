/*
 * Supplies the server's TLS identity from a data folder, making a private CA and a server
 * certificate when the stored ones cannot be used. loadOrCreateIdentity tries readIdentity first,
 * calls createIdentity if that yields nothing, and then reads the new files back through the same
 * checks. The stored files are thus the only path to a returned identity. Each creation makes a
 * new CA, so clients that trusted the earlier ca.pem have to be given the new one.
 */
#include "Certificates.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

namespace sandbox
{
namespace
{

// One deleter for the three OpenSSL types; the pointer type selects the matching free function, so
// early returns release everything.
struct Free
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

constexpr long day = 24 * 60 * 60;

// An elliptic-curve key on P-256, or an empty pointer on failure. readIdentity parses the key file
// as EC, so another key type here needs a change there too.
Key newKey()
{
    return Key(EVP_EC_gen("P-256"));
}

// Adds one extension from its text form. The issuer is in the context because the authority key
// identifier is copied from the issuer's certificate, and the subject is there for the key hash.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one has to be freed whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

// Fills in all but the issuer, the extensions and the signature, which createIdentity adds. The
// key stays with the caller; the certificate takes up only its public half.
Certificate newCertificate(EVP_PKEY* key, const char* commonName, long serial, long lifetimeDays)
{
    Certificate certificate(X509_new());
    if (!certificate)
        return nullptr;
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Starts a day in the past, so a client whose clock runs somewhat behind does not find the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -day);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), lifetimeDays * day);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("NETVANE sandbox"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    return certificate;
}

// Runs a PEM writer on a memory buffer and returns the text, or an empty array on failure. The
// data belongs to the buffer, so it is copied before the buffer is freed.
QByteArray pem(const std::function<int(BIO*)>& write)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

// The bytes go to a temporary file that takes the final name at commit. Permissions are set before
// that, so a key does not appear under its name with wider ones, and a failure leaves an existing
// file as it was.
bool writeFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.setPermissions(permissions))
        return false;
    return file.commit();
}

bool createIdentity(const QDir& folder, const QString& address, QString* error)
{
    Key caKey = newKey();
    Key serverKey = newKey();
    if (!caKey || !serverKey) {
        *error = QStringLiteral("cannot make keys");
        return false;
    }
    // The CA's name is the same on each creation, so serials taken from the clock keep later
    // certificates apart from earlier ones; the server's is one higher than the CA's.
    const long serial = static_cast<long>(QDateTime::currentSecsSinceEpoch());
    Certificate ca = newCertificate(caKey.get(), "NETVANE sandbox CA", serial, 3650);
    Certificate server = newCertificate(serverKey.get(), "127.0.0.1", serial + 1, 825);
    QByteArray names = "IP:127.0.0.1,DNS:localhost";
    // The loopback address is in the list already. A text that is not an IP address makes the
    // extension fail, and creation with it.
    if (address != QLatin1String("127.0.0.1"))
        names += ",IP:" + address.toLatin1();
    if (!ca || !server) {
        *error = QStringLiteral("cannot make certificates");
        return false;
    }
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    // Order matters: the server's authority key identifier is read from the CA's subject key
    // identifier, so that one must be added first. All extensions precede signing because the
    // signature covers them. With pathlen:0 the CA can issue server certificates but no further
    // CAs.
    const bool extended =
        addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
        addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
        addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
        addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
        addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
        addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid") &&
        addExtension(server.get(), ca.get(), NID_subject_alt_name, names.constData());
    // X509_sign returns the signature's length, so 0 is the failure value. The CA's key signs
    // both, which makes the CA certificate self-signed.
    if (!extended || X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0 ||
        X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
        *error = QStringLiteral("cannot sign certificates");
        return false;
    }

    // No cipher is given, so the key text is unencrypted and the file permissions below are what
    // limits who can read it.
    const auto privateKey = [](EVP_PKEY* key) {
        return pem([key](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        });
    };
    const auto certificateText = [](X509* certificate) {
        return pem([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
    };
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto readable = ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // ca.pem comes last: if a first creation stops halfway, readIdentity finds it missing and the
    // next start makes a new set.
    if (!writeFile(folder.filePath("ca-key.pem"), privateKey(caKey.get()), ownerOnly) ||
        !writeFile(folder.filePath("server-key.pem"), privateKey(serverKey.get()), ownerOnly) ||
        !writeFile(folder.filePath("server.pem"), certificateText(server.get()), readable) ||
        !writeFile(folder.filePath("ca.pem"), certificateText(ca.get()), readable)) {
        *error = QStringLiteral("cannot write the certificates to %1").arg(folder.path());
        return false;
    }
    return true;
}

std::optional<ServerIdentity> readIdentity(const QDir& folder, const QString& address)
{
    QFile certificateFile(folder.filePath("server.pem"));
    QFile keyFile(folder.filePath("server-key.pem"));
    if (!QFile::exists(folder.filePath("ca.pem")) || !certificateFile.open(QIODevice::ReadOnly) ||
        !keyFile.open(QIODevice::ReadOnly))
        return std::nullopt;
    ServerIdentity identity{folder.filePath("ca.pem"), QSslCertificate(certificateFile.readAll(), QSsl::Pem),
                            QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem)};
    // A certificate with six days left counts as stale and is replaced, so a server does not start
    // with one about to expire.
    const bool fresh = identity.certificate.expiryDate() > QDateTime::currentDateTimeUtc().addDays(7);
    // Compared as text, so the address must be spelled the way Qt prints it; a changed address
    // leads to new certificates.
    const bool covers = identity.certificate.subjectAlternativeNames().values(QSsl::IpAddressEntry).contains(address);
    if (identity.certificate.isNull() || identity.key.isNull() || !fresh || !covers)
        return std::nullopt;
    return identity;
}

} // namespace

std::optional<ServerIdentity> loadOrCreateIdentity(const QString& folderPath, QString* error, const QString& address)
{
    QDir folder(folderPath);
    if (!folder.mkpath(".")) {
        *error = QStringLiteral("cannot make the data folder %1").arg(folderPath);
        return std::nullopt;
    }
    // Narrowed to the owner before any key is written into the folder.
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (auto identity = readIdentity(folder, address))
        return identity;
    if (!createIdentity(folder, address, error))
        return std::nullopt;
    if (auto identity = readIdentity(folder, address))
        return identity;
    *error = QStringLiteral("cannot read back the certificates in %1").arg(folderPath);
    return std::nullopt;
}

} // namespace sandbox
