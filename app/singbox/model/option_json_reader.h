#pragma once

#include "app/core/error/app_error.h"
#include "app/core/utils/optional_range.h"
#include "app/singbox/model/option_enum.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <chrono>
#include <optional>

namespace quil {

// Reads the members of one object of the core option document. Every failure is a
// FormatException that names the object and the key but never the value: values may be secrets
// (a licence key, an access token).
class OptionJsonReader {
public:
    // `name` is the object's name in messages ("tls-tricks"); throws unless `json` is an object.
    OptionJsonReader(const nlohmann::ordered_json& json, QString name);

    bool boolean(const char* key) const;
    QString text(const char* key) const;
    // A missing or null key is none.
    std::optional<QString> optionalText(const char* key) const;
    // Any JSON number, truncated toward zero; an integer part outside `int` fails rather than wraps.
    int integer(const char* key) const;
    // Whole seconds given as any JSON number, truncated like `integer`.
    std::chrono::milliseconds seconds(const char* key) const;
    // The range's text form, the empty text allowed.
    OptionalRange range(const char* key) const;
    const nlohmann::ordered_json& object(const char* key) const;
    const nlohmann::ordered_json& array(const char* key) const;

    template <OptionEnum E>
    E enumeration(const char* key) const {
        return enumFromWire<E>(key, text(key));
    }

    // A missing or null key is `fallback`; any other value must be a wire value.
    template <OptionEnum E>
    E optionalEnumeration(const char* key, E fallback) const {
        const auto value = optionalText(key);
        return value ? enumFromWire<E>(key, *value) : fallback;
    }

private:
    const nlohmann::ordered_json& required(const char* key) const;
    [[noreturn]] void fail(const char* key, const char* problem) const;

    template <OptionEnum E>
    E enumFromWire(const char* key, const QString& wire) const {
        if (const auto value = enumByWire<E>(wire)) {
            return *value;
        }
        fail(key, "is not a known value");
    }

    const nlohmann::ordered_json& m_json;
    QString m_name;
};

}  // namespace quil
