/*
 * Forces both DNS strategies to IPv4 only when the tunnel's mode says so, and otherwise returns an
 * equal copy.
 */
#include "app/nimbrelcore/effective_dns_options.h"

namespace quil {

namespace {
constexpr const char* kIpv4Only = "ipv4_only";
}

nlohmann::ordered_json effectiveDnsOptions(const nlohmann::ordered_json& options) {
    const auto mode = options.find("ipv6-mode");
    if (mode == options.end() || *mode != kIpv4Only) {
        return options;
    }
    auto effective = options;
    // Overwrites a stored strategy or adds a missing key.
    effective["remote-dns-domain-strategy"] = kIpv4Only;
    effective["direct-dns-domain-strategy"] = kIpv4Only;
    return effective;
}

}  // namespace quil
