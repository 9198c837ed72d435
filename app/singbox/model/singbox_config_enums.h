/*
 * Defines the option enumerations and, for each, a table that ties an enumerator to its name and
 * wire value. JSON goes through the wire column with enumWire and enumByWire, while enumText joins
 * typeName and the name column. Lookups scan a table and take the first match, so names and wire
 * values must each be unique within their table.
 */
#pragma once

#include "app/singbox/model/option_enum.h"

#include <array>

// The enumerations of the core option document with their wire values. The wire values are the
// core's words and must not change; the names are ours.

namespace quil {

// A new enumerator needs a row in its table below. Without one, entryOf answers with the first
// row, so an unlisted strategy would be written as "round-robin".
enum class BalancerStrategy { roundRobin, consistentHash, stickySession };
// The core's log level option; named apart from the app's own LogLevel, prints as "LogLevel.warn".
enum class CoreLogLevel { trace, debug, info, warn, error, fatal, panic };
// The wire values are not the names: `disable` travels as "ipv4_only".
enum class IPv6Mode { disable, enable, prefer, only };
enum class DomainStrategy { automatic, preferIpv6, preferIpv4, ipv4Only, ipv6Only };
enum class TunImplementation { mixed, system, gvisor };
enum class WarpDetourMode { proxyOverWarp, warpOverProxy };
enum class RuleNetwork { tcpAndUdp, tcp, udp };
enum class RuleOutbound { proxy, bypass, block };
// Not an enumeration in the document: "region" carries the value's name.
enum class Region { ir, cn, ru, af, id, tr, br, other };

// The primary EnumInfo is only declared, so this specialisation is what satisfies the OptionEnum
// concept and lets enumWire or OptionJsonReader::enumeration compile for the type.
template <>
struct EnumInfo<BalancerStrategy> {
    static constexpr std::string_view typeName = "BalancerStrategy";
    // Wire lookup matches the whole text exactly: "consistent-hashing" gives consistentHash, but
    // "consistentHash" is found only by name.
    static constexpr std::array<EnumEntry<BalancerStrategy>, 3> entries{{
        {BalancerStrategy::roundRobin, "roundRobin", "round-robin"},
        {BalancerStrategy::consistentHash, "consistentHash", "consistent-hashing"},
        {BalancerStrategy::stickySession, "stickySession", "sticky-sessions"},
    }};
};

template <>
struct EnumInfo<CoreLogLevel> {
    // enumText is the only helper that uses typeName, so its difference from the C++ type name
    // does not reach the JSON.
    static constexpr std::string_view typeName = "LogLevel";
    static constexpr std::array<EnumEntry<CoreLogLevel>, 7> entries{{
        {CoreLogLevel::trace, "trace", "trace"},
        {CoreLogLevel::debug, "debug", "debug"},
        {CoreLogLevel::info, "info", "info"},
        {CoreLogLevel::warn, "warn", "warn"},
        {CoreLogLevel::error, "error", "error"},
        {CoreLogLevel::fatal, "fatal", "fatal"},
        {CoreLogLevel::panic, "panic", "panic"},
    }};
};

template <>
struct EnumInfo<IPv6Mode> {
    static constexpr std::string_view typeName = "IPv6Mode";
    // Mind the crossing of columns: "prefer_ipv4" reads as `enable`, and `prefer` is written as
    // "prefer_ipv6". Passing a name where a wire value is expected finds nothing here.
    static constexpr std::array<EnumEntry<IPv6Mode>, 4> entries{{
        {IPv6Mode::disable, "disable", "ipv4_only"},
        {IPv6Mode::enable, "enable", "prefer_ipv4"},
        {IPv6Mode::prefer, "prefer", "prefer_ipv6"},
        {IPv6Mode::only, "only", "ipv6_only"},
    }};
};

// `automatic` is named "auto" everywhere outside C++, where that word is taken.
template <>
struct EnumInfo<DomainStrategy> {
    static constexpr std::string_view typeName = "DomainStrategy";
    // Some wire values also occur in IPv6Mode under other names. "ipv4_only" reads as ipv4Only
    // here and as `disable` there, so the type given to enumeration decides the meaning.
    static constexpr std::array<EnumEntry<DomainStrategy>, 5> entries{{
        {DomainStrategy::automatic, "auto", ""},
        {DomainStrategy::preferIpv6, "preferIpv6", "prefer_ipv6"},
        {DomainStrategy::preferIpv4, "preferIpv4", "prefer_ipv4"},
        {DomainStrategy::ipv4Only, "ipv4Only", "ipv4_only"},
        {DomainStrategy::ipv6Only, "ipv6Only", "ipv6_only"},
    }};
};

template <>
struct EnumInfo<TunImplementation> {
    static constexpr std::string_view typeName = "TunImplementation";
    // Names and wire values coincide in this table, but they serve different lookups, so renaming
    // an enumerator must leave the third column as it is.
    static constexpr std::array<EnumEntry<TunImplementation>, 3> entries{{
        {TunImplementation::mixed, "mixed", "mixed"},
        {TunImplementation::system, "system", "system"},
        {TunImplementation::gvisor, "gvisor", "gvisor"},
    }};
};

template <>
struct EnumInfo<WarpDetourMode> {
    static constexpr std::string_view typeName = "WarpDetourMode";
    // The wire form uses underscores: warpOverProxy is written as "warp_over_proxy", and a reader
    // given any other spelling fails with "is not a known value".
    static constexpr std::array<EnumEntry<WarpDetourMode>, 2> entries{{
        {WarpDetourMode::proxyOverWarp, "proxyOverWarp", "proxy_over_warp"},
        {WarpDetourMode::warpOverProxy, "warpOverProxy", "warp_over_proxy"},
    }};
};

template <>
struct EnumInfo<RuleNetwork> {
    static constexpr std::string_view typeName = "RuleNetwork";
    static constexpr std::array<EnumEntry<RuleNetwork>, 3> entries{{
        {RuleNetwork::tcpAndUdp, "tcpAndUdp", ""},
        {RuleNetwork::tcp, "tcp", "tcp"},
        {RuleNetwork::udp, "udp", "udp"},
    }};
};

template <>
struct EnumInfo<RuleOutbound> {
    static constexpr std::string_view typeName = "RuleOutbound";
    // The size has to equal the number of rows. Too small a size does not compile, but too large a
    // one does, and fills the end with entries that hold the first enumerator and empty texts.
    static constexpr std::array<EnumEntry<RuleOutbound>, 3> entries{{
        {RuleOutbound::proxy, "proxy", "proxy"},
        {RuleOutbound::bypass, "bypass", "bypass"},
        {RuleOutbound::block, "block", "block"},
    }};
};

template <>
struct EnumInfo<Region> {
    static constexpr std::string_view typeName = "Region";
    // SingboxConfigOption keeps its region as a plain text and reads it without consulting this
    // table, so a region outside these rows is not refused there.
    static constexpr std::array<EnumEntry<Region>, 8> entries{{
        {Region::ir, "ir", "ir"},
        {Region::cn, "cn", "cn"},
        {Region::ru, "ru", "ru"},
        {Region::af, "af", "af"},
        {Region::id, "id", "id"},
        {Region::tr, "tr", "tr"},
        {Region::br, "br", "br"},
        {Region::other, "other", "other"},
    }};
};

}  // namespace quil
