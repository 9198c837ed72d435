#pragma once

#include "app/core/container/provider.h"
#include "app/core/preferences/preferences_notifier.h"
#include "app/core/utils/optional_range.h"
#include "app/features/config_option/data/option_preference_traits.h"
#include "app/features/config_option/model/service_mode.h"
#include "app/singbox/model/singbox_config_option.h"

#include <QString>

#include <chrono>

namespace quil {

// The registry of the persisted core options: one preference cell per option, and the assembled
// document. Every cell reads its default when nothing valid is stored; writes go through `update`
// of the cell's notifier and are refused when the cell's check fails.
class ConfigOptions {
public:
    template <typename T, typename S = T>
    using Cell = NotifierProvider<PreferencesNotifier<T, S>>;
    using IntCell = Cell<int>;
    using BoolCell = Cell<bool>;
    using TextCell = Cell<QString>;
    using RangeCell = Cell<OptionalRange, QString>;

    static const Cell<CoreLogLevel, QString> logLevel;
    static const IntCell mixedPort;
    static const IntCell tproxyPort;
    static const IntCell redirectPort;
    static const IntCell directPort;
    static const IntCell clashApiPort;
    static const BoolCell enableClashApi;
    static const Cell<std::chrono::milliseconds, int> urlTestInterval;
    static const TextCell connectionTestUrl;
    static const BoolCell strictRoute;
    static const IntCell mtu;
    static const Cell<TunImplementation, QString> tunImplementation;
    static const Cell<DomainStrategy, QString> directDnsDomainStrategy;
    // Defaults to the region's resolver, chosen once when the cell is first made.
    static const TextCell directDnsAddress;
    static const Cell<DomainStrategy, QString> remoteDnsDomainStrategy;
    static const TextCell remoteDnsAddress;
    static const Cell<IPv6Mode, QString> ipv6Mode;
    static const BoolCell resolveDestination;
    static const BoolCell useXrayCoreWhenPossible;
    static const BoolCell blockAds;
    static const Cell<BalancerStrategy, QString> balancerStrategy;
    static const Cell<Region, QString> region;
    static const Cell<ServiceMode, QString> serviceMode;
    static const BoolCell bypassLan;
    static const BoolCell allowConnectionFromLan;
    static const BoolCell enableFakeDns;
    static const BoolCell independentDnsCache;

    static const BoolCell enableTlsFragment;
    static const RangeCell tlsFragmentSize;
    static const RangeCell tlsFragmentSleep;
    static const BoolCell enableTlsMixedSniCase;
    static const BoolCell enableTlsPadding;
    static const RangeCell tlsPaddingSize;

    static const BoolCell enableWarp;
    static const Cell<WarpDetourMode, QString> warpDetourMode;
    static const TextCell warpLicenseKey;
    static const TextCell warpAccountId;
    static const TextCell warpAccessToken;
    static const TextCell warpWireguardConfig;
    static const TextCell warpCleanIp;
    // Its default 0 fails its own port check: unset reads as 0, and 0 cannot be written.
    static const IntCell warpPort;
    static const RangeCell warpNoise;
    static const TextCell warpNoiseMode;
    static const RangeCell warpNoiseSize;
    static const RangeCell warpNoiseDelay;
    static const TextCell warp2LicenseKey;
    static const TextCell warp2AccountId;
    static const TextCell warp2AccessToken;
    static const TextCell warp2WireguardConfig;

    // The current document; rebuilt whenever any cell it reads changes.
    static const Provider<SingboxConfigOption> singboxConfigOptions;
};

}  // namespace quil
