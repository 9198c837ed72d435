/*
 * Parses a core answer and reads its members without throwing on absent keys, so callers can
 * compare whole JSON values. Null stands for absence on both sides: `field` returns it for a
 * missing member, `text` for an empty optional.
 */
#include "app/quil/data/core_answer.h"

#include "app/core/error/app_error.h"

namespace quil::CoreAnswer {

Json decode(const QString& text) {
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::exception&) {
        throw FormatException(QStringLiteral("Invalid JSON"));
    }
}

Json field(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

Json fieldOr(const Json& object, const char* key, const QString& fallback) {
    Json value = field(object, key);
    return value.is_null() ? text(fallback) : value;
}

// Tells an absent key from a null one: for {"a": null}, `field` gives null either way, but this is
// true for "a".
bool has(const Json& object, const char* key) {
    return object.is_object() && object.contains(key);
}

Json text(const QString& value) {
    return value.toStdString();
}

Json text(const std::optional<QString>& value) {
    return value ? text(*value) : Json(nullptr);
}

Json singleOutbound(const Json& answer, const QString& shapeError, const QString& countError) {
    // `contains` must precede the lookup, because `[]` on a const object requires the key to
    // exist.
    if (!answer.is_object() || answer.size() != 1 || !answer.contains("outbounds") ||
        !answer["outbounds"].is_array()) {
        throw FormatException(shapeError);
    }
    const Json& outbounds = answer["outbounds"];
    if (outbounds.size() != 1 || !outbounds[0].is_object()) {
        throw FormatException(countError);
    }
    return outbounds[0];
}

}  // namespace quil::CoreAnswer
