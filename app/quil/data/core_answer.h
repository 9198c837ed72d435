#pragma once

#include <nlohmann/json.hpp>

#include <QString>

namespace quil {

// Reading the in-process core's configuration answers the way the mode checks compare them:
// JSON values, where a text never equals a number and an absent key reads as null.
namespace CoreAnswer {

using Json = nlohmann::ordered_json;

// Throws FormatException "Invalid JSON" for text that is not JSON.
Json decode(const QString& text);

// The member `key` of an object, or null when absent (or when `object` is no object).
Json field(const Json& object, const char* key);
// The member as text, or `fallback` when absent or null: for "x or the empty text" rules.
Json fieldOr(const Json& object, const char* key, const QString& fallback);
bool has(const Json& object, const char* key);
Json text(const QString& value);
Json text(const std::optional<QString>& value);

// The single outbound of an answer that must be {"outbounds": [ {…} ]} and nothing more.
// Throws FormatException `shapeError` when the answer is not an object with that single key
// holding an array, and `countError` when the array is not exactly one object.
Json singleOutbound(const Json& answer, const QString& shapeError, const QString& countError);

}  // namespace CoreAnswer

}  // namespace quil
