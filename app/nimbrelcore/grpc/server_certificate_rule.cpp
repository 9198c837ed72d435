/*
 * Decides whether a server certificate is acceptable, given one pinned certificate. The
 * constructor normalises and parses the pin once; accepts then takes the host out of the target
 * and tries ordinary X.509 verification with the pin as the sole trusted certificate. If that
 * fails and the host is the loopback one, a textual match with the pin is enough, provided the
 * certificate is within its dates. The checks build their OpenSSL objects per call and leave the
 * members unchanged.
 */
#include "app/nimbrelcore/grpc/server_certificate_rule.h"

#include "app/core/error/app_error.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace quil {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string withoutWhitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The cast matters: isspace is undefined for negative char values.
        if (!std::isspace(static_cast<unsigned char>(c))) {
            out.push_back(c);
        }
    }
    return out;
}

// The first certificate of `pem`, read the way the handshake would.
X509Ptr parseCertificate(std::string_view pem) {
    // The BIO reads straight from `pem` without copying, so the text must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return {};
    }
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

std::vector<X509Ptr> parseChain(std::string_view pem) {
    std::vector<X509Ptr> chain;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return chain;
    }
    // Stops at the first block that cannot be read; the certificates before it are kept.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        chain.emplace_back(cert);
    }
    BIO_free(bio);
    return chain;
}

// One certificate's PEM with the base64 body re-wrapped in 64-character lines, so a pinned text
// that differs from the standard form only in its line breaks still reads as a certificate.
std::string canonicalize(std::string_view pem) {
    // The markers lose their inner space too, so they are compared in flattened form.
    const std::string flat = withoutWhitespace(pem);
    const std::string begin = withoutWhitespace(kBegin);
    const std::string end = withoutWhitespace(kEnd);
    if (!flat.starts_with(begin)) {
        return {};
    }
    // Text after the first end marker is dropped.
    const auto endAt = flat.find(end, begin.size());
    if (endAt == std::string::npos) {
        return {};
    }
    const std::string body = flat.substr(begin.size(), endAt - begin.size());
    std::string out(kBegin);
    out.push_back('\n');
    // A 100-character body becomes lines of 64 and 36; append stops at the end of the text.
    for (std::size_t i = 0; i < body.size(); i += 64) {
        out.append(body, i, 64);
        out.push_back('\n');
    }
    out.append(kEnd);
    out.push_back('\n');
    return out;
}

// Tests the shape only: "1.2.3" passes here and is then refused by OpenSSL's address parser. An
// empty host would pass as well, but verifiesNormally rejects it first.
bool isIpAddress(std::string_view host) {
    return std::ranges::all_of(
               host,
               [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }) ||
           host.find(':') != std::string_view::npos;
}

}  // namespace

struct ServerCertificateRule::Openssl {
    X509Ptr pinned;
};

ServerCertificateRule::ServerCertificateRule(std::string pinnedPem)
    : m_pinnedPem(std::move(pinnedPem)), m_openssl(std::make_unique<Openssl>()) {
    m_canonicalPem = canonicalize(m_pinnedPem);
    m_openssl->pinned = parseCertificate(m_canonicalPem);
    // A missing marker leaves the canonical text empty, which parses to nothing, so both kinds of
    // bad pin end in this throw.
    if (!m_openssl->pinned) {
        throw FormatException(QStringLiteral("Invalid server certificate"));
    }
}

// Defined here because destroying the owned Openssl needs its complete type.
ServerCertificateRule::~ServerCertificateRule() = default;

std::string_view ServerCertificateRule::hostOf(std::string_view target) {
    if (target.starts_with('[')) {
        const auto close = target.find(']');
        return close == std::string_view::npos ? target : target.substr(1, close - 1);
    }
    const auto colon = target.find(':');
    // Just one colon means host and port; with more, as in "::1", the text is a bare IPv6 address
    // and is returned whole.
    if (colon != std::string_view::npos && target.find(':', colon + 1) == std::string_view::npos) {
        return target.substr(0, colon);
    }
    return target;
}

bool ServerCertificateRule::accepts(std::string_view target, std::string_view leafPem,
                                    std::string_view chainPem, WallTime now) const {
    const auto host = hostOf(target);
    if (verifiesNormally(host, leafPem, chainPem, now)) {
        return true;
    }
    // Covers a pinned certificate that fails ordinary verification, for instance because it does
    // not name the loopback address.
    return host == kLoopbackHost && matchesPin(leafPem, now);
}

bool ServerCertificateRule::verifiesNormally(std::string_view host, std::string_view leafPem,
                                             std::string_view chainPem, WallTime now) const {
    X509Ptr leaf = parseCertificate(leafPem);
    if (!leaf || host.empty()) {
        return false;
    }
    std::vector<X509Ptr> chain = parseChain(chainPem);
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    // The three allocations are checked together because the free functions below accept null. The
    // store takes its own reference to the pin, so freeing it leaves the pin alive.
    bool ok = store != nullptr && untrusted != nullptr && context != nullptr &&
              X509_STORE_add_cert(store, m_openssl->pinned.get()) == 1;
    // The leaf is given separately; the rest of the presented chain only helps build a path.
    for (std::size_t i = 1; ok && i < chain.size(); ++i) {
        ok = sk_X509_push(untrusted, chain[i].get()) > 0;
    }
    if (ok) {
        ok = X509_STORE_CTX_init(context, store, leaf.get(), untrusted) == 1;
    }
    if (ok) {
        // The parameters belong to the context, so they can be set only after its initialisation.
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(now));
        X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
        const std::string hostText(host);
        ok = isIpAddress(host)
                 ? X509_VERIFY_PARAM_set1_ip_asc(param, hostText.c_str()) == 1
                 : X509_VERIFY_PARAM_set1_host(param, hostText.data(), hostText.size()) == 1;
    }
    if (ok) {
        // Only 1 means verified; 0 and negative results both count as refusal.
        ok = X509_verify_cert(context) == 1;
    }
    // The context goes first, as it still refers to the stack and the store.
    X509_STORE_CTX_free(context);
    sk_X509_free(untrusted);  // the certificates belong to `chain`
    X509_STORE_free(store);
    return ok;
}

bool ServerCertificateRule::matchesPin(std::string_view leafPem, WallTime now) const {
    // Ignoring whitespace lets a pin with different line breaks match the presented PEM.
    if (withoutWhitespace(leafPem) != withoutWhitespace(m_pinnedPem)) {
        return false;
    }
    X509Ptr leaf = parseCertificate(leafPem);
    if (!leaf) {
        return false;
    }
    const time_t at = std::chrono::system_clock::to_time_t(now);
    // Both bounds are strict: a time equal to notBefore or notAfter is refused.
    return ASN1_TIME_cmp_time_t(X509_get0_notBefore(leaf.get()), at) < 0 &&
           ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf.get()), at) > 0;
}

}  // namespace quil
