/*
 * Makes a P-256 key and a certificate signed with that same key, then writes both as PEM into
 * memory. The OpenSSL objects sit in unique_ptr aliases with matching free functions, so an early
 * return releases them. Names, dates, public key and extensions must be set before signing,
 * because the signature covers them.
 */
#include "nimbrel-core/self_signed_identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace nimbrel {
namespace {

// Carries the free function in the type, so no deleter has to be passed when a pointer is wrapped.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* pointer) const {
        Free(pointer);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

constexpr long kValidSeconds = 365L * 24 * 3600;

std::string drain(BIO* bio) {
    // Will point into the BIO's own buffer, so the bytes are copied out while the BIO is alive.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

bool addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as both issuer and subject because it is self-signed.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it at the
    // end.
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

}  // namespace

std::expected<SelfSignedIdentity, std::string> SelfSignedIdentity::generate(
    Role role, const std::string& commonName) {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate)
        return std::unexpected("cannot make a key");
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Starting a minute in the past lets a peer with a slightly slow clock accept a fresh
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidSeconds);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    const bool server = role == Role::Server;
    if (!addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(certificate.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth") ||
        (server && !addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1"))) {
        return std::unexpected("cannot describe the certificate");
    }
    // X509_sign returns the signature's size on success, so zero is the failure value.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        return std::unexpected("cannot sign the certificate");
    }
    Bio certificateBio(BIO_new(BIO_s_mem()));
    Bio keyBio(BIO_new(BIO_s_mem()));
    if (!certificateBio || !keyBio ||
        PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return std::unexpected("cannot encode the identity");
    }
    SelfSignedIdentity identity;
    identity.m_certificate = drain(certificateBio.get());
    identity.m_privateKey = drain(keyBio.get());
    return identity;
}

}  // namespace nimbrel
