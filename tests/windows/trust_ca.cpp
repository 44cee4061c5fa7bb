// trust_ca add|remove FILE.pem: puts a CA certificate into the system's trusted roots, or takes it out
// again, as a Windows user's machine trusts their organisation's CA. The Windows tests run it in their
// Wine prefix for the sandbox's CA: Wine's certificate chains take trusted roots from the system store
// only, not the roots a program hands Schannel with its request (as Qt does with the CA that
// netvane.ini names), so without it no TLS handshake with the sandbox succeeds there.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

std::vector<BYTE> readCertificate(const wchar_t* path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return {};
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        return {};
    der.resize(size);
    return der;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3 || (std::wstring(argv[1]) != L"add" && std::wstring(argv[1]) != L"remove")) {
        std::fprintf(stderr, "usage: trust_ca add|remove FILE.pem\n");
        return 2;
    }
    const std::vector<BYTE> der = readCertificate(argv[2]);
    if (der.empty()) {
        std::fprintf(stderr, "trust_ca: no PEM certificate in %ls\n", argv[2]);
        return 1;
    }
    if (std::wstring(argv[1]) == L"add") {
        if (!CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(), static_cast<DWORD>(der.size()))) {
            std::fprintf(stderr, "trust_ca: the root store refused the certificate (%lu)\n", GetLastError());
            return 1;
        }
        return 0;
    }
    HCERTSTORE store = CertOpenSystemStoreW(0, L"Root");
    if (!store)
        return 1;
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = wanted ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr)
                                  : nullptr;
    // Deleting frees the context it is given.
    const bool removed = found && CertDeleteCertificateFromStore(found);
    if (wanted)
        CertFreeCertificateContext(wanted);
    CertCloseStore(store, 0);
    return removed ? 0 : 1;
}
