/*
 * Turns a profile and the options into one complete configuration document, and keeps that
 * document on disk. Building is pure: it reads its arguments, touches no file and leaves the
 * profile unchanged. The tag of the profile's first outbound or endpoint ties the result together,
 * since both the remote DNS server and the route's final hop refer to it. Writing and removing
 * share one relative path, so a removal finds what an earlier write left under the same working
 * folder.
 */
#include "nimbrel-core/effective_config.h"

#include <sys/stat.h>

#include <system_error>

#include "nimbrel-core/private_file.h"

namespace nimbrel {
namespace {

using nlohmann::ordered_json;

constexpr const char* kDirectTag = "nimbrel-direct";

// Outbounds win over endpoints, and an empty or non-array section is passed over: with
// "outbounds": [] and a first endpoint tagged "wg", the answer is "wg". With neither section
// usable, traffic falls back to the direct outbound that build adds.
std::string firstTag(const ordered_json& profile) {
    for (const char* section : {"outbounds", "endpoints"}) {
        const auto found = profile.find(section);
        if (found != profile.end() && found->is_array() && !found->empty()) {
            return (*found)[0].value("tag", "");
        }
    }
    return kDirectTag;
}

}  // namespace

ordered_json EffectiveConfig::build(const ordered_json& profile, const CoreOptions& options,
                                    const std::string& interfaceName) {
    const std::string proxyTag = firstTag(profile);
    ordered_json inbounds = ordered_json::array();
    if (options.enableTun) {
        inbounds.push_back(ordered_json{{"type", "tun"},
                                        {"tag", "tun-in"},
                                        {"interface_name", interfaceName},
                                        {"address", ordered_json::array({kTunnelAddress})},
                                        {"mtu", options.mtu},
                                        {"auto_route", true},
                                        {"strict_route", options.strictRoute},
                                        {"stack", options.tunStack}});
    }
    // A port of 0 or below leaves the local inbound out; with enableTun off as well, the inbounds
    // list stays empty.
    if (options.mixedPort > 0) {
        inbounds.push_back(ordered_json{{"type", "mixed"},
                                        {"tag", "mixed-in"},
                                        {"listen", "127.0.0.1"},
                                        {"listen_port", options.mixedPort}});
    }

    ordered_json outbounds = profile.value("outbounds", ordered_json::array());
    // Appended after the profile's own outbounds, so their order is kept. It must be present even
    // when bypassLan is off, because the "direct" DNS server detours through this tag.
    outbounds.push_back(ordered_json{{"type", "direct"}, {"tag", kDirectTag}});

    ordered_json rules = ordered_json::array();
    rules.push_back(ordered_json{{"protocol", "dns"}, {"action", "hijack-dns"}});
    if (options.bypassLan) {
        rules.push_back(ordered_json{{"ip_is_private", true}, {"outbound", kDirectTag}});
    }

    ordered_json config = ordered_json::object();
    config["dns"] = ordered_json{
        {"servers",
         ordered_json::array({
             ordered_json{{"tag", "remote"}, {"address", options.remoteDns}, {"detour", proxyTag}},
             ordered_json{
                 {"tag", "direct"}, {"address", options.directDns}, {"detour", kDirectTag}},
         })}};
    config["inbounds"] = std::move(inbounds);
    config["outbounds"] = std::move(outbounds);
    // Subscripting a const JSON object requires the key to exist, hence the check first.
    if (profile.contains("endpoints"))
        config["endpoints"] = profile["endpoints"];
    config["route"] = ordered_json{
        {"rules", std::move(rules)}, {"final", proxyTag}, {"auto_detect_interface", true}};
    return config;
}

std::expected<void, std::string> EffectiveConfig::write(const std::filesystem::path& workingDir,
                                                        const ordered_json& config) {
    const auto target = workingDir / kRelativePath;
    std::error_code error;
    // An existing folder is not an error here, so repeated writes pass.
    std::filesystem::create_directories(target.parent_path(), error);
    if (error)
        return std::unexpected("cannot create the data folder: " + error.message());
    ::chmod(target.parent_path().c_str(), 0700);
    return PrivateFile::write(target, config.dump(2));
}

void EffectiveConfig::remove(const std::filesystem::path& workingDir) {
    // The error overload keeps this from throwing, and a file that is already gone counts as
    // removed.
    std::error_code ignored;
    std::filesystem::remove(workingDir / kRelativePath, ignored);
}

}  // namespace nimbrel
