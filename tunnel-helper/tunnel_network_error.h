#pragma once

#include <stdexcept>

namespace quil::helper {

enum class TunnelNetworkErrorKind { missingTunnel, routeConflict, dnsUnavailable };

// Why activating the tunnel's network failed; the session turns each kind into its fixed text.
class TunnelNetworkError : public std::runtime_error {
public:
    explicit TunnelNetworkError(TunnelNetworkErrorKind kind)
        : std::runtime_error("tunnel network check failed"), m_kind(kind) {}

    TunnelNetworkErrorKind kind() const noexcept { return m_kind; }

private:
    TunnelNetworkErrorKind m_kind;
};

}  // namespace quil::helper
