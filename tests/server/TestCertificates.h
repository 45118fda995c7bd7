#pragma once
// Certificates the tests make for the server's HTTPS: a self-signed one, an
// authority, and one the authority signed, each for 127.0.0.1, as PEM files.
#include "support/TempDir.h"

#include <string>

struct TestCertificate {
    std::string certificate;
    std::string key;
};

// `name`.crt and `name`.key in `dir`, for 127.0.0.1 and valid from an hour
// ago for a day: self-signed (and an authority) without `issuer`, else
// signed by it (no authority). `passphrase` non-empty: the key is written
// encrypted with it (AES-256). Empty files' names when OpenSSL fails.
TestCertificate MakeCertificate(const TempDir& dir, const std::string& name, const std::string& passphrase = "",
                                const TestCertificate* issuer = nullptr);
