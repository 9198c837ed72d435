#pragma once

#include <nlohmann/json.hpp>

#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quil {

// JSON that arrives from outside (a server, a file another process could have written), decoded
// with a bound on nesting and with no silently merged keys. nullopt when `text` is not one JSON
// document, nests containers more than `maxDepth` deep (a top-level array is depth 1), or
// repeats a key within one object: a decoder keeps only one of the two, so two readers could
// disagree on what the document says. The caller caps the text's size before calling; the
// refusal of a deep document costs no more than reading up to the depth it exceeds.
std::optional<nlohmann::ordered_json> parseBoundedJson(std::string_view text, int maxDepth);

// A JSON object whose members are all strings, integers, booleans or null, read in one pass:
// each string is decoded once into a string of its own, sized from the text, without the
// library's lexer, which grows a buffer a character at a time and costs many times more on
// strings of megabytes (the caches' nested documents). Gives exactly the value parseBoundedJson
// would give for such an object; nullopt for any other text (a nested value, a fraction, an
// escaped surrogate, anything malformed), which the caller then decodes in full.
std::optional<nlohmann::ordered_json> readFlatObject(std::string_view json);

// The depth allowed to the documents the service sends or publishes (access API and console
// replies, the release policy) and to what the host keeps of them. Their rules read at most four
// levels; keys the rules ignore may nest a little deeper, but never so deep that copying or
// writing the value out again would recurse far.
inline constexpr int kMostServiceJsonDepth = 32;

// The subscription's JSON pieces in their usual plain form, read straight into strings without
// building a document: ASCII strings without escapes, and no value of another kind. A text in
// that form gives exactly the values parseBoundedJson would give; any other text gives nullopt,
// and is then decoded in full.

// An array of strings.
std::optional<QStringList> readPlainStringArray(QStringView json);

// An array of objects that each hold exactly the two keys, in either order, with string values;
// each object's values in the order of the keys given.
std::optional<std::vector<std::pair<QString, QString>>> readPlainPairArray(QStringView json, QLatin1String first,
                                                                           QLatin1String second);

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
