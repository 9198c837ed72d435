#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace quil::helper {

class TunnelDns;

// What the activate-network step may read and set of its session.
struct ActivationContext {
    const std::filesystem::path& sessionFolder;
    const std::set<std::string>& previousInterfaces;
    // Set as soon as the tunnel interface is known, so a stop watches it even if a later
    // check fails.
    std::optional<std::string>& ownedTunnelInterface;
    TunnelDns& dns;
};

// The network checks of a running tunnel (its configuration, interface and routes) ending
// with the DNS entry. Throws TunnelNetworkError, or any other error for a file or tool failure.
class NetworkActivation {
public:
    virtual ~NetworkActivation() = default;
    virtual void activate(ActivationContext& context) = 0;
};

}  // namespace quil::helper
