#pragma once

#include "app/nimbrelcore/grpc/server_certificate_rule.h"

#include <grpcpp/security/tls_certificate_verifier.h>

#include <memory>

namespace quil {

// The gRPC hook through which ServerCertificateRule decides the worker core's handshake. gRPC's
// own server-certificate check is switched off for these channels, so this is the whole check;
// the handshake itself still proves that the server holds the presented certificate's key.
// Called on gRPC's threads; decides synchronously.
class PinnedCertificateVerifier final : public grpc::experimental::ExternalCertificateVerifier {
public:
    explicit PinnedCertificateVerifier(std::shared_ptr<const ServerCertificateRule> rule);

    bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
                std::function<void(grpc::Status)> callback, grpc::Status* syncStatus) override;
    void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest* request) override;

private:
    std::shared_ptr<const ServerCertificateRule> m_rule;
};

}  // namespace quil
