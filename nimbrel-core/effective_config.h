#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "nimbrel-core/option_store.h"

namespace nimbrel {

// The configuration the core assembles for itself from a profile and the options: the tun
// inbound with the tunnel address, the local mixed inbound, the profile's outbounds and a
// route that hijacks DNS. Written to data/current-config.json under the working folder while
// the core runs; the helper reads it to check the tunnel's shape.
class EffectiveConfig {
public:
    static constexpr const char* kTunnelAddress = "172.19.0.1/28";
    static constexpr const char* kRelativePath = "data/current-config.json";

    [[nodiscard]] static nlohmann::ordered_json build(const nlohmann::ordered_json& profile,
                                                      const CoreOptions& options,
                                                      const std::string& interfaceName);

    [[nodiscard]] static std::expected<void, std::string> write(
        const std::filesystem::path& workingDir, const nlohmann::ordered_json& config);
    static void remove(const std::filesystem::path& workingDir);
};

}  // namespace nimbrel
