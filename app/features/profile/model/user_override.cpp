/*
 * Stores a profile's override as JSON text and reads it back. Reading parses the text, requires an
 * object, sets the version to 1 and then takes each member through a helper that checks its type.
 * A missing member and a null one read the same, which is why writing absent fields as null loses
 * nothing. Unknown members are ignored.
 */
#include "app/features/profile/model/user_override.h"

#include "app/core/error/app_error.h"
#include "app/features/profile/model/value_text.h"

#include <QHashFunctions>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void wrongType(const char* key) {
    throw FormatException(
        QStringLiteral("UserOverride member \"%1\" has the wrong type").arg(QLatin1String(key)));
}

// The pointer leads into the object passed in, so it is good only while that object lives and the
// member is not replaced.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A JSON number truncated toward zero, as a stored number member reads.
std::optional<qint64> readInteger(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        return value->get<qint64>();
    }
    // A text such as "24" or a boolean is refused, not converted.
    if (!value->is_number_float()) {
        wrongType(key);
    }
    // Truncation drops the fraction on either side of zero: 24.9 gives 24 and -1.5 gives -1.
    const double number = std::trunc(value->get<double>());
    // The bounds lie just inside the range of qint64, about 9.22e18 either way, because casting a
    // double beyond that range is undefined.
    if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) {
        wrongType(key);
    }
    return static_cast<qint64>(number);
}

std::optional<bool> readBool(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        wrongType(key);
    }
    return value->get<bool>();
}

template <typename T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

QString UserOverride::toStr() const {
    Json json = Json::object();
    json["version"] = version;
    json["name"] = name ? Json(name->toStdString()) : Json(nullptr);
    json["isAutoUpdateDisable"] = isAutoUpdateDisable;
    json["updateInterval"] = orNull(updateInterval);
    json["enableWarp"] = orNull(enableWarp);
    json["enableFragment"] = orNull(enableFragment);
    // Indent -1 keeps the text on one line, and the replace handler puts a substitute character
    // for invalid UTF-8 where dump() would otherwise throw.
    return QString::fromStdString(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<UserOverride> UserOverride::fromStr(const std::optional<QString>& text) {
    if (!text) {
        return std::nullopt;
    }
    Json json;
    try {
        json = Json::parse(text->toStdString());
    } catch (const Json::exception& error) {
        // The library's exception is turned into the app's own, so bad syntax and a wrong member
        // reach the caller as the same type.
        throw FormatException(QString::fromUtf8(error.what()));
    }
    if (!json.is_object()) {
        throw FormatException(QStringLiteral("UserOverride is not a JSON object"));
    }
    // Migration: only version 1 exists; an integer (or missing) version is lifted to it.
    if (const Json* stored = member(json, "version"); stored && !stored->is_number_integer()) {
        wrongType("version");
    }
    // Must follow the type check, which would otherwise see only this 1: a stored 3 becomes 1,
    // while "3" or 2.5 is refused.
    json["version"] = 1;

    UserOverride value;
    value.version = static_cast<int>(readInteger(json, "version").value_or(1));
    if (const Json* name = member(json, "name")) {
        if (!name->is_string()) {
            wrongType("name");
        }
        value.name = QString::fromStdString(name->get<std::string>());
    }
    value.isAutoUpdateDisable = readBool(json, "isAutoUpdateDisable").value_or(false);
    value.updateInterval = readInteger(json, "updateInterval");
    value.enableWarp = readBool(json, "enableWarp");
    value.enableFragment = readBool(json, "enableFragment");
    return value;
}

QString UserOverride::toString() const {
    // The version goes in first and is plain digits; the second call fills the other five
    // together, so a name containing "%4" is not expanded.
    return QStringLiteral(
               "UserOverride(version: %1, name: %2, isAutoUpdateDisable: %3, "
               "updateInterval: %4, enableWarp: %5, enableFragment: %6)")
        .arg(version)
        .arg(valueText(name), valueText(isAutoUpdateDisable), valueText(updateInterval),
             valueText(enableWarp), valueText(enableFragment));
}

size_t qHash(const UserOverride& value, size_t seed) {
    // The has_value() flags keep an absent field apart from a present 0, false or empty text,
    // which equality also tells apart.
    return qHashMulti(seed, value.version, value.name.value_or(QString()), value.name.has_value(),
                      value.isAutoUpdateDisable, value.updateInterval.value_or(0),
                      value.updateInterval.has_value(), value.enableWarp.value_or(false),
                      value.enableWarp.has_value(), value.enableFragment.value_or(false),
                      value.enableFragment.has_value());
}

}  // namespace quil
