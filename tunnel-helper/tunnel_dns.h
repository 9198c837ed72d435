#pragma once

#include <optional>
#include <string>

namespace quil::helper {

class DnsStore;

// One session's tunnel DNS entry. Created with nothing installed; releasing it removes what
// it installed. Used only from its session's queue.
class TunnelDns {
public:
    static constexpr const char* kServerAddress = "172.19.0.2";

    // `store` must outlive this object.
    explicit TunnelDns(DnsStore& store) : m_store(store) {}
    ~TunnelDns();
    TunnelDns(const TunnelDns&) = delete;
    TunnelDns& operator=(const TunnelDns&) = delete;

    // Installs the entry once; throws TunnelNetworkError(dnsUnavailable).
    void activate();
    // True when no entry of this object remains installed; a failed removal keeps the entry
    // recorded so the next call tries again.
    bool clear();
    bool installed() const { return m_key.has_value(); }

private:
    DnsStore& m_store;
    std::optional<std::string> m_key;
};

}  // namespace quil::helper
