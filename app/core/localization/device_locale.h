#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace quil {

// The operating system's current locale as the catalogue matches it: a lower-case language, an
// optional title-case script and an optional upper-case country, deprecated codes already
// replaced by their current ones ("in" by "id", region "BU" by "MM").
struct DeviceLocale {
    QString languageCode;
    std::optional<QString> scriptCode;
    std::optional<QString> countryCode;

    // Reads a POSIX locale name ("pt_BR.UTF-8", "sr_RS@latin") or a language tag ("zh-Hant-TW").
    // "C", "POSIX" and anything without a language give the undetermined language "und".
    static DeviceLocale parse(QStringView name);

    // The locale of messages as the environment sets it: LC_ALL, else LC_MESSAGES, else LANG,
    // taking the first that is set and not empty.
    static DeviceLocale fromEnvironment();
    static DeviceLocale fromEnvironment(const std::function<QString(const char* name)>& variable);

    friend bool operator==(const DeviceLocale&, const DeviceLocale&) = default;
};

}  // namespace quil
