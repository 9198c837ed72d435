#include "app/nimbrelcore/grpc/pinned_tls_credentials.h"

#include "app/core/error/app_error.h"
#include "app/nimbrelcore/grpc/pinned_certificate_verifier.h"
#include "app/nimbrelcore/grpc/server_certificate_rule.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

namespace quil {

namespace {

constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";

}  // namespace

PinnedTlsCredentials::PinnedTlsCredentials(std::string serverCertificatePem,
                                           std::string clientCertificatePem,
                                           std::string clientKeyPem)
    : m_serverCertificatePem(std::move(serverCertificatePem)) {
    // Character count of the text the helper handed over; PEM is ASCII, so bytes are characters.
    if (!m_serverCertificatePem.starts_with(kCertificateBegin) ||
        m_serverCertificatePem.size() > kMaxServerCertificateLength) {
        throw FormatException(QStringLiteral("Invalid server certificate"));
    }
    auto rule = std::make_shared<const ServerCertificateRule>(m_serverCertificatePem);

    using namespace grpc::experimental;
    std::vector<IdentityKeyCertPair> identity{
        IdentityKeyCertPair{std::move(clientKeyPem), std::move(clientCertificatePem)}};
    auto provider =
        std::make_shared<StaticDataCertificateProvider>(rule->canonicalPem(), std::move(identity));

    TlsChannelCredentialsOptions options;
    options.set_certificate_provider(provider);
    options.watch_root_certs();
    options.watch_identity_key_cert_pairs();
    // gRPC's built-in check would refuse before the rule could apply its fallback, and its per-call
    // host check knows nothing of the rule; the verifier below makes the whole decision instead.
    options.set_verify_server_certs(false);
    options.set_check_call_host(false);
    options.set_certificate_verifier(
        ExternalCertificateVerifier::Create<PinnedCertificateVerifier>(std::move(rule)));
    m_credentials = TlsCredentials(options);
    if (!m_credentials) {
        throw FormatException(QStringLiteral("Invalid client identity"));
    }
}

}  // namespace quil
