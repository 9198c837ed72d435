#pragma once

#include <expected>
#include <string>

namespace nimbrel {

// A P-256 key and a self-signed certificate for it, both in PEM form. The worker core's TLS
// server presents one (valid for the address 127.0.0.1); tests make client ones the way the
// app does.
class SelfSignedIdentity {
public:
    enum class Role { Server, Client };

    [[nodiscard]] static std::expected<SelfSignedIdentity, std::string> generate(
        Role role, const std::string& commonName);

    const std::string& certificatePem() const { return m_certificate; }
    const std::string& privateKeyPem() const { return m_privateKey; }

private:
    std::string m_certificate;
    std::string m_privateKey;
};

}  // namespace nimbrel
