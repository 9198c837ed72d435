/*
 * Turns a profile's override text into a JSON patch and folds it into the option map. Parsing and
 * the object check both finish before the first change, so a FormatException leaves the map as it
 * was.
 */
#include "app/features/config_option/data/profile_override.h"

#include "app/core/error/app_error.h"
#include "app/utils/bounded_json.h"

namespace quil {

namespace {

void merge(nlohmann::ordered_json& target, const nlohmann::ordered_json& patch) {
    for (const auto& [key, value] : patch.items()) {
        const auto existing = target.find(key);
        // Recursion needs an object on both sides: {"a":{"x":1,"y":2}} patched with {"a":{"y":3}}
        // keeps x and sets y to 3, while a patch of {"a":5} replaces the whole of a.
        if (existing != target.end() && existing->is_object() && value.is_object()) {
            merge(*existing, value);
        } else {
            target[key] = value;
        }
    }
}

}  // namespace

nlohmann::ordered_json& applyProfileOverride(nlohmann::ordered_json& options,
                                             const std::optional<QString>& overrideText) {
    // Text such as [1] is skipped here without an error, but [{}] passes and is refused below as
    // not an object.
    if (!overrideText || !overrideText->contains(QLatin1Char('{'))) {
        return options;
    }
    const std::string text = overrideText->toStdString();
    auto bounded = parseBoundedJson(text, kMaxProfileOverrideDepth);
    if (!bounded) {
        // Parsed again only to place a syntax fault; the plain parser builds even a deep text
        // without recursing, and its value is dropped unread.
        try {
            const auto dropped = nlohmann::ordered_json::parse(text);
            static_cast<void>(dropped);
        } catch (const nlohmann::json::parse_error& error) {
            // The position counts bytes of the UTF-8 text, so it can differ from a character
            // index.
            throw FormatException(QStringLiteral("profile override is not valid JSON (at byte %1)")
                                      .arg(qulonglong(error.byte)));
        }
        throw FormatException(QStringLiteral("profile override nests too deep or repeats a key"));
    }
    nlohmann::ordered_json patch = std::move(*bounded);
    if (!patch.is_object()) {
        throw FormatException(QStringLiteral("profile override is not a JSON object"));
    }
    merge(options, patch);
    return options;
}

}  // namespace quil
