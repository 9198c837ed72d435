#pragma once

#include <QString>

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>

namespace quil {

// The readable name of a type ("quil::AppInfoEntity"), for cells and values without a text form.
QString typeNameOf(const std::type_info& type);

namespace detail {
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

// The text form of a cell's value for the container observer. A type speaks for itself through a
// `toString()` member or a free `toString(value)`; anything else shows only its type, so a value
// that holds a grant, token or key never prints its content unless its own text form allows it.
template <typename T>
QString cellText(const T& value) {
    if constexpr (requires { { value.toString() } -> std::convertible_to<QString>; }) {
        return value.toString();
    } else if constexpr (requires { { toString(value) } -> std::convertible_to<QString>; }) {
        return toString(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    } else if constexpr (std::is_arithmetic_v<T>) {
        return QString::number(value);
    } else if constexpr (std::is_convertible_v<const T&, QString>) {
        return QString(value);
    } else if constexpr (detail::IsSharedPtr<T>::value) {
        return value ? cellText(*value) : QStringLiteral("null");
    } else if constexpr (requires { value.has_value(); *value; }) {
        return value.has_value() ? cellText(*value) : QStringLiteral("null");
    } else {
        return QStringLiteral("Instance of '") + typeNameOf(typeid(T)) + QLatin1Char('\'');
    }
}

}  // namespace quil
