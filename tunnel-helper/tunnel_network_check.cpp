/*
 * Decides whether a running core has really put up the system tunnel before DNS is pointed at it.
 * `activate` reads the effective configuration from the session folder and passes it to
 * `checkConfig`, then looks for an interface that was absent before the worker started and asks
 * the route query about the probe addresses. The first step that fails throws, so the later ones,
 * DNS last, are not reached.
 */
#include "tunnel-helper/tunnel_network_check.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tunnel-helper/helper_files.h"
#include "tunnel-helper/network_interfaces.h"
#include "tunnel-helper/tunnel_dns.h"
#include "tunnel-helper/tunnel_interfaces.h"
#include "tunnel-helper/tunnel_network_error.h"

namespace quil::helper {
namespace {

using Json = nlohmann::json;

void require(bool condition) {
    if (!condition) {
        throw TunnelNetworkError(TunnelNetworkErrorKind::missingTunnel);
    }
}

// An array whose every element passes `kind`; one element of another kind fails it as a whole.
bool arrayOf(const Json& value, bool (Json::*kind)() const noexcept) {
    // An empty array passes, because `all_of` holds for no elements; callers that need an entry
    // search for it afterwards.
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [&](const Json& item) { return (item.*kind)(); });
}

bool hasText(const Json& object, const char* key, const char* text) {
    const auto found = object.find(key);
    // The type is tested before `get`, which would throw a JSON type error on a number or null.
    return found != object.end() && found->is_string() && found->get<std::string>() == text;
}

}  // namespace

TunnelNetworkCheck::TunnelNetworkCheck(std::shared_ptr<const NetworkInterfaces> interfaces,
                                       RouteQuery routes)
    : m_interfaces(std::move(interfaces)), m_routes(std::move(routes)) {}

void TunnelNetworkCheck::checkConfig(const Json& config) {
    require(config.is_object());
    const auto inbounds = config.find("inbounds");
    require(inbounds != config.end() && arrayOf(*inbounds, &Json::is_object));
    // If several inbounds have type "tun", the first one alone is judged; a later one with the
    // right settings does not help.
    const auto tun = std::find_if(inbounds->begin(), inbounds->end(),
                                  [](const Json& inbound) { return hasText(inbound, "type", "tun"); });
    require(tun != inbounds->end());
    const auto autoRoute = tun->find("auto_route");
    require(autoRoute != tun->end() && autoRoute->is_boolean() && autoRoute->get<bool>());
    const auto addresses = tun->find("address");
    require(addresses != tun->end() && arrayOf(*addresses, &Json::is_string) &&
            std::find(addresses->begin(), addresses->end(), Json(kTunnelInbound)) !=
                addresses->end());
    const auto route = config.find("route");
    require(route != config.end() && route->is_object());
    const auto rules = route->find("rules");
    require(rules != route->end() && arrayOf(*rules, &Json::is_object));
    require(std::any_of(rules->begin(), rules->end(),
                        [](const Json& rule) { return hasText(rule, "action", "hijack-dns"); }));
}

void TunnelNetworkCheck::activate(ActivationContext& context) {
    const auto text = HelperFiles::read(context.sessionFolder / kEffectiveConfig);
    if (!text) {
        throw std::runtime_error("effective configuration unreadable");
    }
    const auto config = Json::parse(*text);
    checkConfig(config);
    const auto interfaces = m_interfaces->snapshot().value_or(InterfaceMap{});
    const auto tunnel = TunnelInterfaces::findNew(interfaces, context.previousInterfaces);
    require(tunnel.has_value());
    // Kept even if a check below fails, so the stop watches this interface go.
    context.ownedTunnelInterface = *tunnel;
    // One address that leaves through another interface is enough for `routeConflict`, even if the
    // others use the tunnel.
    for (const char* address : kProbeAddresses) {
        if (m_routes.interfaceFor(address) != *tunnel) {
            throw TunnelNetworkError(TunnelNetworkErrorKind::routeConflict);
        }
    }
    context.dns.activate();
}

}  // namespace quil::helper
