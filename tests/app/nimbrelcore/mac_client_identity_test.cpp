/*
 * Generates identities with MacClientIdentity and reads their certificates back through OpenSSL,
 * field by field. The PEM text goes through parse into an owning CertPtr, and publicKeyDer turns a
 * key into bytes that two certificates can be compared by. The accessors with get0 in their name
 * return pointers borrowed from the certificate, so the CertPtr must stay alive while they are
 * used. The last test covers the other direction, the peer certificate handed to trust.
 */
#include "app/nimbrelcore/mac_client_identity.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/grpc/pinned_tls_credentials.h"
#include "tests/support/test_certificate.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quil {
namespace {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// The BIO reads the string's memory in place, so pem must live until BIO_free. Text that holds no
// certificate gives a null CertPtr, which callers assert on before using it.
CertPtr parse(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

// With der null, i2d_PUBKEY allocates the buffer itself, so it has to go back through OPENSSL_free
// after the copy.
std::string publicKeyDer(X509* cert) {
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

TEST(MacClientIdentityTest, CertificateIsAOneDaySelfSignedP256ClientCertificate) {
    const WallTime now = std::chrono::system_clock::now();
    const auto identity = MacClientIdentity::generate(now);
    ASSERT_TRUE(identity.certificate().starts_with("-----BEGIN CERTIFICATE-----\n"));
    auto cert = parse(identity.certificate());
    ASSERT_TRUE(cert);

    EXPECT_EQ(X509_get_version(cert.get()), 2);  // version 3
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    const ASN1_STRING* cnValue = X509_NAME_ENTRY_get_data(cn);
    EXPECT_EQ(ASN1_STRING_type(cnValue), V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cnValue)),
                          static_cast<std::size_t>(ASN1_STRING_length(cnValue))),
              "Quilmar ephemeral client");
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

    const time_t created = std::chrono::system_clock::to_time_t(now);
    int days = 0, seconds = 0;
    // The certificate starts 60 seconds before the given time and ends 86,400 seconds after that
    // start: created at 1,000 it runs from 940 to 87,340.
    ASN1_TIME* expectedStart = ASN1_TIME_set(nullptr, created - 60);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, expectedStart, X509_get0_notBefore(cert.get())), 1);
    // ASN1_TIME_diff splits the distance into whole days and left-over seconds, so both parts are
    // needed; one day comes back as 1 and 0.
    EXPECT_EQ(days * 86'400 + seconds, 0);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                             X509_get0_notAfter(cert.get())),
              1);
    EXPECT_EQ(days * 86'400 + seconds, 86'400);
    ASN1_TIME_free(expectedStart);

    EXPECT_EQ(X509_get_ext_count(cert.get()), 1);
    int critical = -1;
    // This returns a newly decoded object, freed below. It also sets critical to 0 or 1 when the
    // extension is found once, and to a negative value otherwise.
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(cert.get(), NID_ext_key_usage, &critical, nullptr));
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(critical, 0);
    ASSERT_EQ(sk_ASN1_OBJECT_num(usage), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, 0)), NID_client_auth);
    EXTENDED_KEY_USAGE_free(usage);

    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
    // Checks the signature against the certificate's own key, which proves it self-signed;
    // matching issuer and subject names alone would not.
    EXPECT_EQ(X509_verify(cert.get(), key), 1);
}

TEST(MacClientIdentityTest, EveryIdentityHasItsOwnKey) {
    auto first = parse(MacClientIdentity::generate().certificate());
    auto second = parse(MacClientIdentity::generate().certificate());
    ASSERT_TRUE(first && second);
    EXPECT_NE(publicKeyDer(first.get()), publicKeyDer(second.get()));
    // The serial number stays 1 for a later identity too, so only the key tells two identities
    // apart here.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(second.get())), 1);
}

TEST(MacClientIdentityTest, TrustTakesOnlyACertificatePem) {
    const auto identity = MacClientIdentity::generate();
    EXPECT_NO_THROW(identity.trust(test::TestCertificate::server().certificatePem));
    EXPECT_THROW(identity.trust("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
                 FormatException);
}

}  // namespace
}  // namespace quil
