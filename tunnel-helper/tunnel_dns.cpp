/*
 * Puts one DNS entry under a random key into the store and takes it out again, with m_key
 * recording whether it is installed.
 */
#include "tunnel-helper/tunnel_dns.h"

#include "tunnel-helper/dns_store.h"
#include "tunnel-helper/tunnel_network_error.h"
#include "tunnel-helper/uuid.h"

namespace quil::helper {

TunnelDns::~TunnelDns() {
    clear();
}

void TunnelDns::activate() {
    if (m_key) {
        return;
    }
    auto key = "State:/Network/Service/Quilmar-" + Uuid::random() + "/DNS";
    const nlohmann::ordered_json value = {
        {"ServerAddresses", {kServerAddress}},
        {"SupplementalMatchDomains", {""}},
        {"SupplementalMatchOrders", {0}},
    };
    if (!m_store.addTemporary(key, value)) {
        throw TunnelNetworkError(TunnelNetworkErrorKind::dnsUnavailable);
    }
    m_key = std::move(key);
}

bool TunnelDns::clear() {
    if (!m_key) {
        return true;
    }
    // A removal counts only once the store no longer holds the key; otherwise m_key stays set and
    // activate() remains a no-op.
    if (m_store.remove(*m_key) == DnsStore::RemoveResult::failed || m_store.contains(*m_key)) {
        return false;
    }
    m_key.reset();
    return true;
}

}  // namespace quil::helper
