/*
 * Makes throwaway certificates with OpenSSL and signs files with them. The constructor creates a
 * P-256 key and a self-signed anchor, and keeps the anchor's PEM text for whoever must verify
 * against it. Each call to sign() then issues a new leaf under that anchor and writes a detached
 * CMS signature beside the file. The anchor's key and certificate therefore stay alive until the
 * destructor, while everything made for one signature is released within the call.
 */
#include "test_signing.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quil::helper::test {
namespace {

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        throw std::runtime_error("key generation failed");
    }
    return key;
}

// A self-signed certificate is passed as its own issuer. X509_add_ext stores a copy, so the
// extension made here is freed afterwards; -1 appends it.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, const std::string& team, const std::string& name, X509* issuer,
                     EVP_PKEY* issuerKey) {
    X509* certificate = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    // Shared by all certificates of the process, so two leaves of one anchor never have the same
    // issuer and serial, the pair by which CMS finds a signer. The first certificate gets 2.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!team.empty()) {
        X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(team.c_str()), -1, -1, 0);
    }
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // The name is copied, so a self-signed certificate needs its subject complete by now.
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : subject);
    X509_set_pubkey(certificate, key);
    if (issuer == nullptr) {
        addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign");
    } else {
        addExtension(certificate, issuer, NID_key_usage, "critical,digitalSignature");
    }
    // The signature covers all the fields set above, so it has to come last.
    X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256());
    return certificate;
}

}  // namespace

TestSigningAuthority::TestSigningAuthority()
    : m_key(newKey()), m_anchor(newCertificate(m_key, "", "Test anchor", nullptr, nullptr)) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, m_anchor);
    char* data = nullptr;
    // This points into the BIO's own memory, hence the copy before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    m_anchorPem.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
}

TestSigningAuthority::~TestSigningAuthority() {
    X509_free(m_anchor);
    EVP_PKEY_free(m_key);
}

void TestSigningAuthority::sign(const std::filesystem::path& file, const std::string& team,
                                const std::string& identifier) const {
    EVP_PKEY* leafKey = newKey();
    X509* leaf = newCertificate(leafKey, team, identifier, m_anchor, m_key);
    // Read in one go: character-wise reading of a large library is slow under the sanitizers.
    std::ifstream input(file, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so its position is the file's size.
    std::string content(static_cast<std::size_t>(input.tellg()), '\0');
    input.seekg(0);
    input.read(content.data(), static_cast<std::streamsize>(content.size()));
    // The BIO reads from the string without copying it, so the string must outlive it.
    BIO* contentBio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms =
        CMS_sign(leaf, leafKey, nullptr, contentBio, CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP);
    auto signaturePath = file;
    // Appends to the whole name, extension included: "lib.so" becomes "lib.so.sig".
    signaturePath += ".sig";
    BIO* out = BIO_new_file(signaturePath.c_str(), "wb");
    // The result is kept rather than thrown on at once, so that everything is freed first.
    const bool written = cms != nullptr && out != nullptr && i2d_CMS_bio(out, cms) == 1;
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(contentBio);
    X509_free(leaf);
    EVP_PKEY_free(leafKey);
    if (!written) {
        throw std::runtime_error("signing failed");
    }
}

}  // namespace quil::helper::test
