#pragma once

#include "app/core/time/clock.h"

#include <memory>
#include <string>
#include <string_view>

namespace quil {

// Decides whether the worker core's TLS certificate is accepted. It is first verified the usual
// way (chain, validity and host) against the pinned certificate as the only trust anchor. Should
// that fail for any reason, it is still accepted only when the host is exactly "127.0.0.1", its
// PEM text equals the pinned text once all whitespace is removed, and `now` lies strictly inside
// its validity. Anything else is refused. Safe to use from any thread.
class ServerCertificateRule {
public:
    static constexpr std::string_view kLoopbackHost = "127.0.0.1";

    // `pinnedPem` must hold one parsable certificate; throws FormatException otherwise.
    explicit ServerCertificateRule(std::string pinnedPem);
    ~ServerCertificateRule();
    ServerCertificateRule(const ServerCertificateRule&) = delete;
    ServerCertificateRule& operator=(const ServerCertificateRule&) = delete;

    // `target` is the host being connected to, with or without a port; `leafPem` the presented
    // certificate and `chainPem` the presented chain (leaf first; may be empty).
    bool accepts(std::string_view target, std::string_view leafPem, std::string_view chainPem,
                 WallTime now) const;

    // The pinned certificate re-encoded in standard PEM lines, as the TLS layer wants it.
    const std::string& canonicalPem() const { return m_canonicalPem; }

    // The host part of a gRPC target ("127.0.0.1:5000" → "127.0.0.1", "[::1]:5" → "::1").
    static std::string_view hostOf(std::string_view target);

private:
    bool verifiesNormally(std::string_view host, std::string_view leafPem,
                          std::string_view chainPem, WallTime now) const;
    bool matchesPin(std::string_view leafPem, WallTime now) const;

    struct Openssl;
    std::string m_pinnedPem;
    std::string m_canonicalPem;
    std::unique_ptr<Openssl> m_openssl;
};

}  // namespace quil
