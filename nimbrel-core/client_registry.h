#pragma once

#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace nimbrel {

// The client certificates the worker core's TLS server accepts. The helper registers the
// app's per-connection certificate before the app connects; a client presenting any other
// certificate, or a registered one outside its validity, is refused.
class ClientRegistry {
public:
    // PEM whose label reads "PUBLIC KEY" or "CERTIFICATE"; the body must be a certificate.
    [[nodiscard]] std::expected<void, std::string> add(std::string_view pem);
    [[nodiscard]] bool accepts(std::string_view certificatePem) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_certificates;  // DER
};

}  // namespace nimbrel
