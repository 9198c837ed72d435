/*
 * Makes a self-signed certificate in memory: generate a key, fill in the fields and extensions,
 * sign, then write both as PEM text. Smart pointers own the main OpenSSL objects, so they are
 * freed when `check` throws midway.
 */
#include "tests/support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quil::test {

namespace {

// Makes the free function part of the type, so the pointers below need no deleter argument.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* value) const { Free(value); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

std::string readAll(BIO* bio) {
    char* data = nullptr;
    // Points into the BIO's own buffer, which has no terminating zero, so the text is copied by
    // length while the BIO still lives.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject, as it signs itself.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // Adds a copy at the end (-1), so the original is freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificate TestCertificate::make(const Options& options) {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key");
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Offsets in seconds from now: the defaults, -60 and 86400, give a certificate valid from a
    // minute ago until a day ahead. A negative `notAfter` gives an expired one.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.notBefore.count());
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.notAfter.count());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(options.commonName.c_str()),
                               -1, -1, 0);
    // Issuer equals subject, which makes it self-issued. `name` belongs to the certificate and is
    // not freed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    addExtension(cert.get(), NID_ext_key_usage,
                 options.usage == Usage::server ? "serverAuth" : "clientAuth");
    if (options.ipAddress) {
        addExtension(cert.get(), NID_subject_alt_name, "IP:" + *options.ipAddress);
    }
    // Signing comes last because the signature covers all the fields above. The call returns the
    // signature's length, hence the test for more than 0.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    BioPtr certOut(BIO_new(BIO_s_mem()));
    BioPtr keyOut(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certOut.get(), cert.get()) == 1, "certificate PEM");
    // No cipher is given, so the key is written unencrypted and needs no password to load.
    check(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                   nullptr) == 1,
          "key PEM");
    return TestCertificate{readAll(certOut.get()), readAll(keyOut.get())};
}

}  // namespace quil::test
