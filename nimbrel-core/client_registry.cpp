/*
 * Keeps a set of client certificates as DER bytes and answers whether a presented PEM is one of
 * them. Adding and checking share one path, currentDer, which relabels the text, parses it, tests
 * the validity period and encodes the result, so the label on the PEM does not affect the
 * comparison. That work runs before the mutex is taken; the lock covers only the set.
 */
#include "nimbrel-core/client_registry.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

namespace nimbrel {
namespace {

constexpr std::size_t kLargestPem = 8192;

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string relabel(std::string_view pem) {
    std::string text(pem);
    for (const std::string_view line : {"-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----"}) {
        const std::string replacement = line.starts_with("-----BEGIN")
                                            ? "-----BEGIN CERTIFICATE-----"
                                            : "-----END CERTIFICATE-----";
        // The search resumes at the start of the replacement, which does not contain the old
        // label, so the loop ends.
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at)) {
            text.replace(at, line.size(), replacement);
        }
    }
    return text;
}

// The DER of the first certificate in the PEM text, when it is valid right now.
std::optional<std::string> currentDer(std::string_view pem) {
    if (pem.size() > kLargestPem)
        return std::nullopt;
    const std::string text = relabel(pem);
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio)
        return std::nullopt;
    std::unique_ptr<X509, X509Deleter> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return std::nullopt;
    // OpenSSL returns 0 when it cannot read a time, so both comparisons count 0 as a refusal.
    if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) >= 0 ||
        X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0) {
        return std::nullopt;
    }
    // A null pointer makes i2d_X509 allocate the buffer, which is freed once its bytes are copied.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0)
        return std::nullopt;
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::expected<void, std::string> ClientRegistry::add(std::string_view pem) {
    auto der = currentDer(pem);
    if (!der)
        return std::unexpected("the client key is not a current certificate");
    std::lock_guard lock(m_mutex);
    m_certificates.insert(std::move(*der));
    return {};
}

bool ClientRegistry::accepts(std::string_view certificatePem) const {
    // Validity is tested again here, so a registered certificate stops being accepted once it
    // expires.
    const auto der = currentDer(certificatePem);
    if (!der)
        return false;
    std::lock_guard lock(m_mutex);
    return m_certificates.contains(*der);
}

}  // namespace nimbrel
