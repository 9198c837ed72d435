#pragma once

#include <QString>

#include <algorithm>
#include <optional>
#include <string_view>

namespace quil {

// One value of an option enumeration: its own name (the text form, and the stored form of the
// cells that store names) and its wire value (the JSON form, and the stored text of the cells
// that store texts). Lookups go by text, never by position, so reordering values changes nothing
// that is stored or sent.
template <typename E>
struct EnumEntry {
    E value;
    std::string_view name;
    std::string_view wire;
};

// Specialised next to each enumeration: `typeName` and the table `entries`.
template <typename E>
struct EnumInfo;

template <typename E>
concept OptionEnum = requires {
    EnumInfo<E>::typeName;
    EnumInfo<E>::entries;
};

namespace enum_detail {

template <OptionEnum E>
const EnumEntry<E>& entryOf(E value) {
    const auto& entries = EnumInfo<E>::entries;
    const auto it = std::ranges::find(entries, value, &EnumEntry<E>::value);
    // Every value is in its table; the first entry only keeps a cast-in value from crashing.
    return it != entries.end() ? *it : entries.front();
}

template <OptionEnum E>
std::optional<E> find(std::string_view text, std::string_view EnumEntry<E>::*field) {
    const auto& entries = EnumInfo<E>::entries;
    const auto it = std::ranges::find(entries, text, field);
    return it != entries.end() ? std::optional(it->value) : std::nullopt;
}

}  // namespace enum_detail

template <OptionEnum E>
QString enumName(E value) {
    const auto name = enum_detail::entryOf(value).name;
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

template <OptionEnum E>
QString enumWire(E value) {
    const auto wire = enum_detail::entryOf(value).wire;
    return QString::fromLatin1(wire.data(), qsizetype(wire.size()));
}

// "BalancerStrategy.roundRobin"
template <OptionEnum E>
QString enumText(E value) {
    const auto type = EnumInfo<E>::typeName;
    return QString::fromLatin1(type.data(), qsizetype(type.size())) + QLatin1Char('.') +
           enumName(value);
}

template <OptionEnum E>
std::optional<E> enumByName(const QString& name) {
    return enum_detail::find<E>(name.toStdString(), &EnumEntry<E>::name);
}

template <OptionEnum E>
std::optional<E> enumByWire(const QString& wire) {
    return enum_detail::find<E>(wire.toStdString(), &EnumEntry<E>::wire);
}

}  // namespace quil
