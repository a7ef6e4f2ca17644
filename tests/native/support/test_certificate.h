// A self-signed TLS certificate made when a test runs, for 127.0.0.1, ::1
// and localhost: it serves as its own trust root.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kavri::testing {

// Builds a P-256 key and a certificate signed with that same key, then hands both out as PEM text.
// The OpenSSL objects live just as long as make() runs; callers keep plain strings. Failure to
// create, extend, sign or write the certificate throws std::runtime_error.
struct TestCertificate {
    std::string certificate_pem;
    std::string key_pem;

    static TestCertificate make() {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        if (!key || !cert) throw std::runtime_error("cannot make a certificate");
        // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        // Valid from one hour ago until 24 hours (86400 seconds) from now.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
        X509_set_pubkey(cert.get(), key.get());
        // Points into the certificate, which keeps ownership: the entry changes the subject
        // directly, and the name must not be freed.
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert.get(), name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        // Clients match the address they connect to against the alternative names; CA:TRUE lets
        // the certificate act as its own issuer.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            if (!ext) throw std::runtime_error("cannot make a certificate extension");
            // The certificate stores a copy, so the extension is freed here.
            X509_add_ext(cert.get(), ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers the fields and extensions set above.
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign a certificate");

        TestCertificate out;
        out.certificate_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
        out.key_pem =
            pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
        return out;
    }

private:
    template <class Write>
    static std::string pem(Write write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio || write(bio.get()) != 1) throw std::runtime_error("cannot write PEM");
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        // The data belongs to the BIO, so it is copied before the BIO is freed.
        return std::string(data, static_cast<std::size_t>(n));
    }
};

}  // namespace kavri::testing
