#pragma once

#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

namespace quil {

class ServerCertificateRule;

// Mutual-TLS credentials for the worker core's channel: the client's own certificate and key,
// and exactly one trusted server certificate, decided by ServerCertificateRule. No system trust
// root takes part. The key lives only in memory, here and in the TLS layer.
class PinnedTlsCredentials {
public:
    static constexpr std::size_t kMaxServerCertificateLength = 8192;

    // Throws FormatException "Invalid server certificate" when `serverCertificatePem` does not
    // begin with a certificate's PEM line, is longer than 8192 characters, or cannot be read.
    PinnedTlsCredentials(std::string serverCertificatePem, std::string clientCertificatePem,
                         std::string clientKeyPem);

    std::shared_ptr<grpc::ChannelCredentials> channelCredentials() const { return m_credentials; }
    const std::string& serverCertificatePem() const { return m_serverCertificatePem; }

private:
    std::string m_serverCertificatePem;
    std::shared_ptr<grpc::ChannelCredentials> m_credentials;
};

}  // namespace quil
