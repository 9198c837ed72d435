#pragma once

#include "app/singbox/model/option_enum.h"

#include <array>

namespace quil {

// How the core carries the machine's traffic. Stored by its own texts ("vpn" for `tun`).
enum class ServiceMode { proxy, systemProxy, tun };

template <>
struct EnumInfo<ServiceMode> {
    static constexpr std::string_view typeName = "ServiceMode";
    static constexpr std::array<EnumEntry<ServiceMode>, 3> entries{{
        {ServiceMode::proxy, "proxy", "proxy"},
        {ServiceMode::systemProxy, "systemProxy", "system-proxy"},
        {ServiceMode::tun, "tun", "vpn"},
    }};
};

// The modes offered on this platform, in the order they are offered.
inline constexpr std::array kServiceModeChoices{ServiceMode::proxy, ServiceMode::systemProxy,
                                                ServiceMode::tun};

// The per-app proxy mode: the type of the per-app proxy table's mode column, stored by name.
enum class AppProxyMode { include, exclude };

template <>
struct EnumInfo<AppProxyMode> {
    static constexpr std::string_view typeName = "AppProxyMode";
    static constexpr std::array<EnumEntry<AppProxyMode>, 2> entries{{
        {AppProxyMode::include, "include", "include"},
        {AppProxyMode::exclude, "exclude", "exclude"},
    }};
};

}  // namespace quil
