#pragma once

#include "app/core/time/clock.h"

#include <string>

namespace quil {

class PinnedTlsCredentials;

// The app's TLS identity towards one worker core: a fresh P-256 key and a one-day self-signed
// client certificate, made for every prepare. It lives only in memory (here and in the worker
// channel's TLS context) and is never written anywhere, logged or shown.
class MacClientIdentity {
public:
    static constexpr const char* kCommonName = "Quilmar ephemeral client";

    // Throws StateError when OpenSSL cannot make the key or the certificate.
    static MacClientIdentity generate(WallTime now = std::chrono::system_clock::now());

    // Credentials that trust exactly `serverCertificatePem`; throws FormatException
    // "Invalid server certificate" for anything but a certificate PEM of at most 8192 characters.
    PinnedTlsCredentials trust(std::string serverCertificatePem) const;

    const std::string& certificate() const { return m_certificate; }

private:
    MacClientIdentity(std::string certificate, std::string privateKey);

    std::string m_certificate;
    // SEC 1 PEM ("EC PRIVATE KEY"); handed to the TLS layer only.
    std::string m_privateKey;
};

}  // namespace quil
