#pragma once

#include "app/singbox/model/singbox_config_enums.h"
#include "app/singbox/model/singbox_rule.h"
#include "app/singbox/model/singbox_tls_tricks.h"
#include "app/singbox/model/singbox_warp_option.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QString>

#include <chrono>
#include <cstddef>

namespace quil {

// The complete option set the app hands to the VPN core, in both the app's own core and the
// privileged worker's. A value: a changed option is a new record. The JSON form's key order is
// the field order. The text form (for logs) hides the WARP secrets.
struct SingboxConfigOption {
    QString region;
    BalancerStrategy balancerStrategy = BalancerStrategy::roundRobin;
    bool blockAds = false;
    bool useXrayCoreWhenPossible = false;
    bool executeConfigAsIs = false;
    CoreLogLevel logLevel = CoreLogLevel::warn;
    bool resolveDestination = false;
    IPv6Mode ipv6Mode = IPv6Mode::disable;
    QString remoteDnsAddress;
    DomainStrategy remoteDnsDomainStrategy = DomainStrategy::automatic;
    QString directDnsAddress;
    DomainStrategy directDnsDomainStrategy = DomainStrategy::automatic;
    int mixedPort = 0;
    int tproxyPort = 0;
    int directPort = 0;
    int redirectPort = 0;
    TunImplementation tunImplementation = TunImplementation::gvisor;
    int mtu = 0;
    bool strictRoute = false;
    QString connectionTestUrl;
    // Travels as whole seconds; a fraction is dropped.
    std::chrono::milliseconds urlTestInterval{0};
    bool enableClashApi = false;
    int clashApiPort = 0;
    bool enableTun = false;
    bool setSystemProxy = false;
    bool bypassLan = false;
    bool allowConnectionFromLan = false;
    bool enableFakeDns = false;
    bool independentDnsCache = false;
    QList<SingboxRule> rules;
    SingboxTlsTricks tlsTricks;
    SingboxWarpOption warp;
    SingboxWarpOption warp2;

    nlohmann::ordered_json toJson() const;
    // Every key is required and typed; keys the document does not name are ignored. Integers take
    // any JSON number's integer part. Throws FormatException and builds nothing on any fault.
    static SingboxConfigOption fromJson(const nlohmann::ordered_json& json);
    QString toString() const;

    friend bool operator==(const SingboxConfigOption&, const SingboxConfigOption&) = default;
};

}  // namespace quil

template <>
struct std::hash<quil::SingboxConfigOption> {
    std::size_t operator()(const quil::SingboxConfigOption& option) const noexcept;
};
