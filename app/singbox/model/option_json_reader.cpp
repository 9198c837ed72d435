/*
 * Checks and converts single members of a JSON object. Readers of mandatory keys go through
 * required, then test the JSON type before converting, and report problems through fail. The
 * reader holds a reference to the JSON, so the document must outlive it and the references that
 * object and array return.
 */
#include "app/singbox/model/option_json_reader.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace quil {

namespace {

// Doubles at or beyond these bounds have no int64 integer part.
constexpr double kInt64Low = -9223372036854775808.0;
// The largest int64 has no exact double, so this bound is 2^63 itself and is excluded, while the
// lower bound is exact and allowed.
constexpr double kInt64High = 9223372036854775808.0;

}  // namespace

OptionJsonReader::OptionJsonReader(const nlohmann::ordered_json& json, QString name)
    : m_json(json), m_name(std::move(name)) {
    if (!m_json.is_object()) {
        throw FormatException(QStringLiteral("option document: %1 is not an object").arg(m_name));
    }
}

// The three-argument arg fills all places in one pass, so a "%1" inside a name is not replaced
// again.
void OptionJsonReader::fail(const char* key, const char* problem) const {
    throw FormatException(QStringLiteral("option document: \"%1\" of %2 %3")
                              .arg(QString::fromUtf8(key), m_name, QString::fromUtf8(problem)));
}

// Null counts as missing. fail does not return, so the iterator is dereferenced only when it
// points at a value.
const nlohmann::ordered_json& OptionJsonReader::required(const char* key) const {
    const auto it = m_json.find(key);
    if (it == m_json.end() || it->is_null()) {
        fail(key, "is missing");
    }
    return *it;
}

bool OptionJsonReader::boolean(const char* key) const {
    const auto& value = required(key);
    if (!value.is_boolean()) {
        fail(key, "is not a boolean");
    }
    return value.get<bool>();
}

QString OptionJsonReader::text(const char* key) const {
    const auto& value = required(key);
    if (!value.is_string()) {
        fail(key, "is not a text");
    }
    return QString::fromStdString(value.get_ref<const std::string&>());
}

std::optional<QString> OptionJsonReader::optionalText(const char* key) const {
    const auto it = m_json.find(key);
    if (it == m_json.end() || it->is_null()) {
        return std::nullopt;
    }
    // A value of another type is an error here, not none, because text checks it again.
    return text(key);
}

int OptionJsonReader::integer(const char* key) const {
    const auto& value = required(key);
    std::int64_t whole = 0;
    // nlohmann's is_number_integer is also true for unsigned numbers, so they are tested first;
    // otherwise one above the int64 maximum would be converted without a range check.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (!std::in_range<std::int64_t>(number)) {
            fail(key, "is out of range");
        }
        whole = std::int64_t(number);
    } else if (value.is_number_integer()) {
        whole = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        // 1500.9 becomes 1500 and -1.5 becomes -1. NaN passes both comparisons below, so isfinite
        // has to catch it.
        const double truncated = std::trunc(value.get<double>());
        if (!std::isfinite(truncated) || truncated < kInt64Low || truncated >= kInt64High) {
            fail(key, "is out of range");
        }
        whole = std::int64_t(truncated);
    } else {
        fail(key, "is not a number");
    }
    // 3000000000 fits int64 but is refused here where int has 32 bits.
    if (!std::in_range<int>(whole)) {
        fail(key, "is out of range");
    }
    return int(whole);
}

std::chrono::milliseconds OptionJsonReader::seconds(const char* key) const {
    // The return converts to milliseconds: 600 becomes 600000 ms.
    return std::chrono::seconds(integer(key));
}

OptionalRange OptionJsonReader::range(const char* key) const {
    const auto& value = required(key);
    if (!value.is_string()) {
        fail(key, "is not a text");
    }
    try {
        return OptionalRangeJsonConverter::fromJson(value);
    } catch (const FormatException&) {
        // The converter's exception is replaced so that the message names the key and this object.
        fail(key, "is not a range");
    }
}

const nlohmann::ordered_json& OptionJsonReader::object(const char* key) const {
    const auto& value = required(key);
    if (!value.is_object()) {
        fail(key, "is not an object");
    }
    return value;
}

const nlohmann::ordered_json& OptionJsonReader::array(const char* key) const {
    const auto& value = required(key);
    if (!value.is_array()) {
        fail(key, "is not an array");
    }
    return value;
}

}  // namespace quil
