/*
 * Builds a two-step chain in memory: a self-signed test CA, and a server certificate signed with
 * the CA's key. A client that trusts `caPem` can then verify a server that presents the leaf. The
 * CA must be complete first, because the leaf takes its issuer name and key identifier from it.
 */
#include "tests/support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quil::test {

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

// `issuer` is the certificate whose key will sign `cert`; the authority key identifier is read
// from it.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A null `issuer` makes a CA that names itself as issuer. The result is not yet signed, so the
// caller can add extensions before signing, and the caller owns it.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, long serial,
                      const LeafValidity& validity) {
    X509* cert = X509_new();
    check(cert != nullptr, "allocation");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(validity.notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(validity.notAfter.count()));
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert;
    // Only the CA gets its extensions here; the constructor adds the leaf's.
    if (issuer == nullptr) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // "hash" is computed from the public key, so the key must be set before this.
        addExtension(cert, signer, NID_subject_key_identifier, "hash");
    }
    return cert;
}

}  // namespace

TestCertificates::TestCertificates(std::vector<std::string> dnsNames, LeafValidity leafValidity) {
    m_caKey = EVP_EC_gen("P-256");
    m_leafKey = EVP_EC_gen("P-256");
    check(m_caKey != nullptr && m_leafKey != nullptr, "key generation");

    // Default validity: `leafValidity` touches the leaf alone, so a test of an expired leaf still
    // has the default CA.
    m_ca = makeCertificate(m_caKey, "Quil Test CA", nullptr, 1, {});
    check(X509_sign(m_ca, m_caKey, EVP_sha256()) > 0, "CA signature");

    // Serial 2, as the CA took 1 under the same issuer name.
    m_leaf = makeCertificate(m_leafKey, "Quil Test Server", m_ca, 2, leafValidity);
    std::string names = "IP:127.0.0.1";
    for (const auto& dns : dnsNames) {
        names += ",DNS:" + dns;
    }
    addExtension(m_leaf, m_ca, NID_subject_alt_name, names);
    addExtension(m_leaf, m_ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(m_leaf, m_ca, NID_ext_key_usage, "serverAuth");
    // Copies the CA's subject key identifier, so verifiers can match the leaf to its issuer.
    addExtension(m_leaf, m_ca, NID_authority_key_identifier, "keyid");
    // Signed with the CA's key, not the leaf's, and after the last extension, since a later change
    // would break the signature.
    check(X509_sign(m_leaf, m_caKey, EVP_sha256()) > 0, "leaf signature");
}

TestCertificates::~TestCertificates() {
    // The certificates hold their own references to their public keys, so the order of these calls
    // is free.
    X509_free(m_leaf);
    X509_free(m_ca);
    EVP_PKEY_free(m_leafKey);
    EVP_PKEY_free(m_caKey);
}

namespace {

QByteArray pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // Copies the bytes, which belong to the BIO and go with it.
    QByteArray pem(data, static_cast<qsizetype>(length));
    BIO_free(bio);
    return pem;
}

}  // namespace

QByteArray TestCertificates::caPem() const {
    return pemOf(m_ca);
}

QByteArray TestCertificates::leafPem() const {
    return pemOf(m_leaf);
}

}  // namespace quil::test
