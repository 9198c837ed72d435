#pragma once

#include "app/core/utils/optional_range.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstddef>

namespace quil {

// The TLS tricks block ("tls-tricks") of the core option document.
struct SingboxTlsTricks {
    bool enableFragment = false;
    OptionalRange fragmentSize;
    OptionalRange fragmentSleep;
    bool mixedSniCase = false;
    bool enablePadding = false;
    OptionalRange paddingSize;

    nlohmann::ordered_json toJson() const;
    // Every key is required; throws FormatException for a missing or mistyped one.
    static SingboxTlsTricks fromJson(const nlohmann::ordered_json& json);
    QString toString() const;

    friend bool operator==(const SingboxTlsTricks&, const SingboxTlsTricks&) = default;
};

}  // namespace quil

template <>
struct std::hash<quil::SingboxTlsTricks> {
    std::size_t operator()(const quil::SingboxTlsTricks& tricks) const noexcept;
};
