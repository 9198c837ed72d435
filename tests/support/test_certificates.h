#pragma once

#include <QByteArray>

#include <chrono>
#include <string>
#include <vector>

using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace quil::test {

// When the leaf of TestCertificates is valid, relative to now: a past `notAfter` makes an
// expired certificate.
struct LeafValidity {
    std::chrono::seconds notBefore = std::chrono::hours(-1);
    std::chrono::seconds notAfter = std::chrono::hours(24);
};

// A throw-away CA and a server certificate it signed (P-256, valid for a day unless told
// otherwise), made in memory for TLS test servers. The leaf names 127.0.0.1 and the given DNS
// names.
class TestCertificates {
public:
    explicit TestCertificates(std::vector<std::string> dnsNames = {"localhost"}, LeafValidity leafValidity = {});
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    QByteArray caPem() const;
    // The server certificate alone: not an authority.
    QByteArray leafPem() const;
    // Owned by this object; valid while it lives.
    X509* leaf() const { return m_leaf; }
    EVP_PKEY* leafKey() const { return m_leafKey; }

private:
    EVP_PKEY* m_caKey = nullptr;
    X509* m_ca = nullptr;
    EVP_PKEY* m_leafKey = nullptr;
    X509* m_leaf = nullptr;
};

}  // namespace quil::test
