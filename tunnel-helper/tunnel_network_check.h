#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "tunnel-helper/network_activation.h"
#include "tunnel-helper/route_query.h"

namespace quil::helper {

class NetworkInterfaces;

// The checks of a running tunnel, in order: the core's effective configuration describes a
// system tunnel of the expected shape, a new tunnel interface holds the tunnel address, and the
// probe addresses are routed through it. Only then is the tunnel's DNS entry installed.
class TunnelNetworkCheck : public NetworkActivation {
public:
    static constexpr const char* kTunnelInbound = "172.19.0.1/28";
    static constexpr const char* kEffectiveConfig = "data/current-config.json";
    static constexpr const char* kProbeAddresses[] = {"1.1.1.1", "8.8.8.8", "172.19.0.2"};

    TunnelNetworkCheck(std::shared_ptr<const NetworkInterfaces> interfaces, RouteQuery routes);

    void activate(ActivationContext& context) override;

    // Throws TunnelNetworkError(missingTunnel) unless the configuration has a "tun" inbound with
    // auto_route and the tunnel address, and a route rule that hijacks DNS.
    static void checkConfig(const nlohmann::json& config);

private:
    std::shared_ptr<const NetworkInterfaces> m_interfaces;
    RouteQuery m_routes;
};

}  // namespace quil::helper
