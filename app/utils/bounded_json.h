#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quil {

// JSON that arrives from outside (a server, a file another process could have written), decoded
// with a bound on nesting and with no silently merged keys. nullopt when `text` is not one JSON
// document, nests containers more than `maxDepth` deep (a top-level array is depth 1), or
// repeats a key within one object: a decoder keeps only one of the two, so two readers could
// disagree on what the document says. The caller caps the text's size before calling; the
// refusal of a deep document costs no more than reading up to the depth it exceeds.
std::optional<nlohmann::ordered_json> parseBoundedJson(std::string_view text, int maxDepth);

// The value of a JSON integer of any size when it fits in `T`; nullopt for anything else (a
// fraction, a text, or a number that a narrower read would wrap round).
template <typename T>
std::optional<T> exactInteger(const nlohmann::ordered_json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return std::nullopt;
        }
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            number > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            return std::nullopt;
        }
        return static_cast<T>(number);
    }
    return std::nullopt;
}

}  // namespace quil
