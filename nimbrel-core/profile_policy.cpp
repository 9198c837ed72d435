/*
 * Walks a profile recursively and answers no at the first forbidden key, misplaced `path` or
 * excess depth. Each key is judged together with the object that holds it, because a `path` is
 * acceptable only beside a fitting `type`. Nothing is altered, and the caller learns no more than
 * yes or no.
 */
#include "nimbrel-core/profile_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace nimbrel {
namespace {

constexpr std::array kRefusedKeys{std::string_view{"log"},        std::string_view{"experimental"},
                                  std::string_view{"extensions"}, std::string_view{"plugins"},
                                  std::string_view{"plugin"},     std::string_view{"include"}};

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

bool ProfilePolicy::admits(const nlohmann::ordered_json& profile) {
    return profile.is_object() && admitsValue(profile, 0);
}

bool ProfilePolicy::admitsValue(const nlohmann::ordered_json& value, int depth) {
    // The profile itself is depth 0 and plain values count as a level too, so even a number at
    // depth 41 is refused.
    if (depth > kDeepest)
        return false;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (!admitsMember(value, key, member) || !admitsValue(member, depth + 1))
                return false;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (!admitsValue(element, depth + 1))
                return false;
        }
    }
    return true;
}

bool ProfilePolicy::admitsMember(const nlohmann::ordered_json& object, const std::string& key,
                                 const nlohmann::ordered_json& value) {
    // Keys are compared in lower case, so `Log` is refused like `log`. The transport type further
    // down is compared as written.
    const std::string k = lower(key);
    if (std::ranges::find(kRefusedKeys, k) != kRefusedKeys.end())
        return false;
    if (k == "path") {
        if (!value.is_string())
            return false;
        const auto& path = value.get_ref<const std::string&>();
        if (!path.starts_with('/') || path.find('\0') != std::string::npos)
            return false;
        const auto type = object.find("type");
        if (type == object.end() || !type->is_string())
            return false;
        const auto& transport = type->get_ref<const std::string&>();
        return transport == "ws" || transport == "http" || transport == "xhttp";
    }
    // `key_path` and `cert_file` are refused whatever they hold, while `profile` passes because no
    // underscore precedes its `file`.
    return !(k.ends_with("_path") || k.ends_with("_file") || k == "file");
}

}  // namespace nimbrel
