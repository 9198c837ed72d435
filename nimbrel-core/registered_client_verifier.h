#pragma once

#include <memory>

#include <grpcpp/security/tls_certificate_verifier.h>

namespace nimbrel {

class ClientRegistry;

// gRPC's post-handshake check of the TLS server: the client's leaf certificate must be one
// that was registered. Chain verification is off because the clients' certificates are
// self-signed and pinned one by one instead.
class RegisteredClientVerifier : public grpc::experimental::ExternalCertificateVerifier {
public:
    explicit RegisteredClientVerifier(std::shared_ptr<const ClientRegistry> registry);

    bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
                std::function<void(grpc::Status)> callback, grpc::Status* syncStatus) override;
    void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest* request) override;

private:
    std::shared_ptr<const ClientRegistry> m_registry;
};

}  // namespace nimbrel
