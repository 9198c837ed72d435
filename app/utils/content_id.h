#pragma once

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringView>

#include <string>
#include <string_view>

namespace quil {

// Lower-case hex SHA-256 of the UTF-8 text.
QString sha256Hex(const QString& text);

// The content identifier of a JSON value: the digest of its compact text with non-ASCII
// characters unescaped, so identifiers match those computed anywhere else from the same data.
QString contentId(const nlohmann::ordered_json& value);

// Compact JSON text, non-ASCII unescaped.
QString compactJson(const nlohmann::ordered_json& value);

// The compact text of a JSON array of strings, integers, booleans and such arrays, written
// straight from the values: byte for byte what compactJson gives for the same array, without
// building a JSON value and writing it out again. For identifiers computed per link.
class CompactJsonArray {
public:
    CompactJsonArray() {
        m_text.reserve(256);
        m_text.push_back('[');
    }

    CompactJsonArray& text(QStringView value);
    CompactJsonArray& integer(long long value);
    CompactJsonArray& boolean(bool value);
    CompactJsonArray& array(const CompactJsonArray& value);

    // The closed array's text.
    std::string json() const;

private:
    friend QString contentId(const CompactJsonArray& value);
    void separate();

    std::string m_text;
};

// The content identifier of the array: the digest of its compact text.
QString contentId(const CompactJsonArray& value);

}  // namespace quil
