#pragma once

#include "app/core/utils/optional_range.h"
#include "app/singbox/model/singbox_config_enums.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstddef>

namespace quil {

// One WARP account block ("warp", "warp2") of the core option document. The licence key, account
// id, access token and WireGuard configuration are secrets: the text form hides them.
struct SingboxWarpOption {
    bool enable = false;
    WarpDetourMode mode = WarpDetourMode::warpOverProxy;
    QString wireguardConfig;
    QString licenseKey;
    QString accountId;
    QString accessToken;
    QString cleanIp;
    int cleanPort = 0;
    OptionalRange noise;
    OptionalRange noiseSize;
    OptionalRange noiseDelay;
    QString noiseMode;

    nlohmann::ordered_json toJson() const;
    // Every key is required; throws FormatException for a missing or mistyped one.
    static SingboxWarpOption fromJson(const nlohmann::ordered_json& json);
    QString toString() const;

    friend bool operator==(const SingboxWarpOption&, const SingboxWarpOption&) = default;
};

}  // namespace quil

template <>
struct std::hash<quil::SingboxWarpOption> {
    std::size_t operator()(const quil::SingboxWarpOption& warp) const noexcept;
};
