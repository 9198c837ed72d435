#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace quil {

// An integer range with two optional bounds, written "a-b", "a" or "". Nothing demands that min
// is at most max: the core decides what a reversed range means.
struct OptionalRange {
    std::optional<int> min;
    std::optional<int> max;

    // Throws FormatException for a piece that is not an integer and for more than one "-".
    static OptionalRange parse(const QString& text, bool allowEmpty = false);
    QString format() const;

    friend bool operator==(const OptionalRange&, const OptionalRange&) = default;
};

// The range's text form inside JSON documents.
struct OptionalRangeJsonConverter {
    static nlohmann::ordered_json toJson(const OptionalRange& range);
    static OptionalRange fromJson(const nlohmann::ordered_json& json);
};

// A duration as a JSON integer of whole seconds; a fraction is dropped when writing.
struct IntervalInSecondsConverter {
    static nlohmann::ordered_json toJson(std::chrono::milliseconds duration);
    // Throws FormatException for a JSON value that is not an integer.
    static std::chrono::milliseconds fromJson(const nlohmann::ordered_json& json);
};

}  // namespace quil

template <>
struct std::hash<quil::OptionalRange> {
    std::size_t operator()(const quil::OptionalRange& range) const noexcept {
        const auto part = [](const std::optional<int>& v) {
            return v ? std::hash<int>{}(*v) * 2 + 1 : std::size_t{0};
        };
        return part(range.min) * 31 + part(range.max);
    }
};
