#pragma once

#include <nlohmann/json.hpp>

namespace nimbrel {

// The privileged helper's rules for a profile it will run as root: no logging, extension,
// plugin or include settings, no file-shaped keys, "path" only as the request path of a
// ws/http/xhttp transport, and bounded nesting. The core applies them to every profile it
// writes so that a profile it produced is never refused later by the helper.
class ProfilePolicy {
public:
    static constexpr int kDeepest = 40;

    [[nodiscard]] static bool admits(const nlohmann::ordered_json& profile);

private:
    static bool admitsValue(const nlohmann::ordered_json& value, int depth);
    static bool admitsMember(const nlohmann::ordered_json& object, const std::string& key,
                             const nlohmann::ordered_json& value);
};

}  // namespace nimbrel
