#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

namespace quil {

// Merges a profile's override text into the option map `options`, in place, and returns it.
// Without an override, or with one that holds no "{", the map is left as it is. Objects merge
// member by member (recursively); any other value, null and arrays included, replaces the old
// one; new keys go to the end. Throws FormatException when the override is not a JSON object;
// the message never quotes the override, which may hold a licence key.
// Option maps nest a few levels; an override deeper than this, or one repeating a key, is
// refused whole rather than merged.
inline constexpr int kMaxProfileOverrideDepth = 32;

nlohmann::ordered_json& applyProfileOverride(nlohmann::ordered_json& options,
                                             const std::optional<QString>& overrideText);

}  // namespace quil
