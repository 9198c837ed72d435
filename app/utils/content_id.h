#pragma once

#include <nlohmann/json.hpp>

#include <QString>

namespace quil {

// Lower-case hex SHA-256 of the UTF-8 text.
QString sha256Hex(const QString& text);

// The content identifier of a JSON value: the digest of its compact text with non-ASCII
// characters unescaped, so identifiers match those computed anywhere else from the same data.
QString contentId(const nlohmann::ordered_json& value);

// Compact JSON text, non-ASCII unescaped.
QString compactJson(const nlohmann::ordered_json& value);

}  // namespace quil
