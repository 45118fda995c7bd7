#include "TestCertificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace
{
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key ReadKey(const std::string& path)
{
    FILE* in = std::fopen(path.c_str(), "r");
    Key key(in ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (in)
        std::fclose(in);
    return key;
}

Certificate ReadCertificate(const std::string& path)
{
    FILE* in = std::fopen(path.c_str(), "r");
    Certificate cert(in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (in)
        std::fclose(in);
    return cert;
}
} // namespace

TestCertificate MakeCertificate(const TempDir& dir, const std::string& name, const std::string& passphrase,
                                const TestCertificate* issuer)
{
    const Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const Certificate x509(X509_new(), X509_free);
    const Key issuerKey = issuer ? ReadKey(issuer->key) : Key(nullptr, EVP_PKEY_free);
    const Certificate issuerCert = issuer ? ReadCertificate(issuer->certificate) : Certificate(nullptr, X509_free);
    if (!key || !x509 || (issuer && (!issuerKey || !issuerCert)))
        return {};
    X509* cert = x509.get();
    X509_set_version(cert, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key.get());
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(("panelmark test " + name).c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuerCert.get()) : subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuerCert.get() : cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
          std::pair{NID_basic_constraints, issuer ? "critical,CA:FALSE" : "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert, issuer ? issuerKey.get() : key.get(), EVP_sha256()) == 0)
        return {};
    TestCertificate files{dir.File(name + ".crt"), dir.File(name + ".key")};
    FILE* out = std::fopen(files.certificate.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen(files.key.c_str(), "w");
    if (passphrase.empty())
        PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_PrivateKey(out, key.get(), EVP_aes_256_cbc(),
                             reinterpret_cast<const unsigned char*>(passphrase.data()), int(passphrase.size()), nullptr,
                             nullptr);
    std::fclose(out);
    return files;
}
