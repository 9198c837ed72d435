/*
 * Makes a self-signed client certificate and its private key with OpenSSL and keeps both as PEM
 * text. The steps of generate depend on each other: the key signs a request that carries the
 * subject, the certificate takes its subject and public key from that request, and both are
 * encoded last. A failed step throws through require, and the owning pointers then free what was
 * made so far. The stored texts are later combined with a server certificate in trust.
 */
#include "app/nimbrelcore/mac_client_identity.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/grpc/pinned_tls_credentials.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quil {

namespace {

// The lifetime counts from the back-dated start, not from `now`. For a `now` of 1,000,000 seconds
// the certificate is valid from 999,940 to 1,086,340, so 86,340 seconds remain. The minute of
// back-dating lets a peer whose clock is slightly behind accept it at once.
constexpr long kNotBeforeSkewSeconds = 60;
constexpr long kLifetimeSeconds = 86'400;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* value) const { Free(value); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using RequestPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Callers test the pointer first in their `&&` chain, so a failed allocation ends the chain before
// the pointer is used and is reported under the same step name.
void require(bool ok, const char* step) {
    if (!ok) {
        throw StateError(QStringLiteral("Cannot make the client identity (%1)").arg(step));
    }
}

template <typename Write>
std::string pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio && write(bio.get()) == 1, "encode");
    char* data = nullptr;
    // The bytes still belong to the BIO and carry no terminating zero, so they are copied by
    // length before `bio` is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

NamePtr subjectName() {
    NamePtr name(X509_NAME_new());
    // The first -1 has OpenSSL measure the string, the second appends the entry at the end of the
    // name, and 0 puts it in a set of its own.
    require(name && X509_NAME_add_entry_by_txt(
                        name.get(), "CN", MBSTRING_ASC | V_ASN1_PRINTABLESTRING,
                        reinterpret_cast<const unsigned char*>(MacClientIdentity::kCommonName),
                        -1, -1, 0) == 1,
            "subject");
    return name;
}

// The request carries the subject and key the certificate is then made from; signing it proves
// the key pair works before the certificate is issued.
RequestPtr signingRequest(EVP_PKEY* key, X509_NAME* subject) {
    RequestPtr request(X509_REQ_new());
    // Version 0 is the encoding of version 1. Subject and key are set before signing because the
    // signature covers them. X509_REQ_sign returns the signature's length, hence the test for more
    // than 0 rather than for 1.
    require(request && X509_REQ_set_version(request.get(), 0) == 1 &&
                X509_REQ_set_subject_name(request.get(), subject) == 1 &&
                X509_REQ_set_pubkey(request.get(), key) == 1 &&
                X509_REQ_sign(request.get(), key, EVP_sha256()) > 0 &&
                X509_REQ_verify(request.get(), key) == 1,
            "request");
    return request;
}

CertPtr certificateFrom(X509_REQ* request, EVP_PKEY* key, WallTime now) {
    CertPtr cert(X509_new());
    require(cert != nullptr, "certificate");
    time_t notBefore = std::chrono::system_clock::to_time_t(now) - kNotBeforeSkewSeconds;
    // The value 2 encodes X.509 version 3, which extensions require. Issuer and subject are the
    // same name, as a self-signed certificate needs.
    require(X509_set_version(cert.get(), 2) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &notBefore) != nullptr &&
                X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kLifetimeSeconds,
                                 &notBefore) != nullptr &&
                X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request)) == 1 &&
                X509_set_issuer_name(cert.get(), X509_REQ_get_subject_name(request)) == 1,
            "certificate fields");
    // X509_REQ_get_pubkey hands out a reference the caller must free, so it gets its own owner;
    // the certificate takes a separate one.
    KeyPtr requestKey(X509_REQ_get_pubkey(request));
    require(requestKey && X509_set_pubkey(cert.get(), requestKey.get()) == 1, "public key");
    // Limits the certificate to authenticating a TLS client. X509_add_ext stores a copy, so
    // `usage` still frees its own object.
    ExtensionPtr usage(X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "clientAuth"));
    require(usage && X509_add_ext(cert.get(), usage.get(), -1) == 1, "extended key usage");
    // ecdsa-with-SHA256 in its standard form, without parameters, which every TLS stack reads.
    require(X509_sign(cert.get(), key, EVP_sha256()) > 0, "signature");
    return cert;
}

}  // namespace

MacClientIdentity::MacClientIdentity(std::string certificate, std::string privateKey)
    : m_certificate(std::move(certificate)), m_privateKey(std::move(privateKey)) {}

MacClientIdentity MacClientIdentity::generate(WallTime now) {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    NamePtr subject = subjectName();
    RequestPtr request = signingRequest(key.get(), subject.get());
    CertPtr cert = certificateFrom(request.get(), key.get(), now);
    std::string certificate = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    // No cipher or passphrase is given, so this text holds the key unencrypted.
    std::string privateKey = pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                    nullptr);
    });
    return MacClientIdentity(std::move(certificate), std::move(privateKey));
}

PinnedTlsCredentials MacClientIdentity::trust(std::string serverCertificatePem) const {
    // The identity's own texts are passed from a const method and stay intact, so it can make
    // credentials more than once.
    return PinnedTlsCredentials(std::move(serverCertificatePem), m_certificate, m_privateKey);
}

}  // namespace quil
