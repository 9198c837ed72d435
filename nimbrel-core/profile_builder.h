#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

// Makes the profile document the core runs: {"outbounds": [...], "endpoints": [...]} and
// nothing else. Input is either a configuration document (only its outbounds and endpoints
// are kept: logging, routing and inbounds are the core's own business) or share links, one a
// line, optionally base64-encoded as a whole. Every profile it answers passes ProfilePolicy.
class ProfileBuilder {
public:
    // The helper refuses larger profiles, so the core never writes one.
    static constexpr std::size_t kLargestProfile = 2 * 1024 * 1024;

    [[nodiscard]] static std::expected<nlohmann::ordered_json, std::string> build(
        std::string_view text);

    // Checks a profile document: known types, unique tags, servers with ports, group members
    // and detours that exist.
    [[nodiscard]] static std::expected<nlohmann::ordered_json, std::string> check(
        const nlohmann::ordered_json& document);

private:
    static std::expected<nlohmann::ordered_json, std::string> fromLinks(std::string_view text);
    static std::expected<nlohmann::ordered_json, std::string> fromDocument(std::string_view text);
};

}  // namespace nimbrel
