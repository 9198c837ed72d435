#pragma once

#include "app/core/preferences/key_value_store.h"
#include "app/core/preferences/type_error.h"

#include <QPointF>
#include <QSizeF>

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace quil {

// Names and describes a value type of a preference cell that the codec does not know (an enum of
// an option, say). Specialise it next to the type.
template <typename T>
struct PreferenceTypeTraits;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Converts between the values of preference cells and the kinds the store holds, and gives the
// names and texts the cells' log lines use.
class PreferenceValueCodec {
public:
    // Lists are stored as one text with this between the items.
    static constexpr QChar kListSeparator = QLatin1Char(';');

    // The shortest text that reads back as the same number, with ".0" on whole numbers (1060.0).
    static QString formatDouble(double value);

    template <typename T>
    static QString typeName() {
        if constexpr (std::is_same_v<T, QString>) {
            return QStringLiteral("String");
        } else if constexpr (std::is_same_v<T, bool>) {
            return QStringLiteral("bool");
        } else if constexpr (std::is_integral_v<T>) {
            return QStringLiteral("int");
        } else if constexpr (std::is_floating_point_v<T>) {
            return QStringLiteral("double");
        } else if constexpr (std::is_same_v<T, QStringList>) {
            return QStringLiteral("List<String>");
        } else if constexpr (std::is_same_v<T, QPointF>) {
            return QStringLiteral("Offset");
        } else if constexpr (std::is_same_v<T, QSizeF>) {
            return QStringLiteral("Size");
        } else if constexpr (IsOptional<T>::value) {
            return typeName<typename T::value_type>() + QLatin1Char('?');
        } else {
            return PreferenceTypeTraits<T>::name();
        }
    }

    template <typename T>
    static QString describe(const T& value) {
        if constexpr (std::is_same_v<T, QString>) {
            return value;
        } else if constexpr (std::is_same_v<T, bool>) {
            return value ? QStringLiteral("true") : QStringLiteral("false");
        } else if constexpr (std::is_integral_v<T>) {
            return QString::number(value);
        } else if constexpr (std::is_floating_point_v<T>) {
            return formatDouble(double(value));
        } else if constexpr (std::is_same_v<T, QStringList>) {
            return QLatin1Char('[') + value.join(QStringLiteral(", ")) + QLatin1Char(']');
        } else if constexpr (std::is_same_v<T, QPointF>) {
            return QStringLiteral("Offset(%1, %2)").arg(formatDouble(value.x()), formatDouble(value.y()));
        } else if constexpr (std::is_same_v<T, QSizeF>) {
            return QStringLiteral("Size(%1, %2)").arg(formatDouble(value.width()), formatDouble(value.height()));
        } else if constexpr (IsOptional<T>::value) {
            return value ? describe(*value) : QStringLiteral("null");
        } else {
            return PreferenceTypeTraits<T>::describe(value);
        }
    }

    // The store's form of a value, or nullopt when its kind cannot be stored (no value at all, a
    // point). Lists become one text.
    template <typename T>
    static std::optional<PreferenceValue> toStored(const T& value) {
        if constexpr (std::is_same_v<T, QString> || std::is_same_v<T, bool>) {
            return PreferenceValue(value);
        } else if constexpr (std::is_integral_v<T>) {
            return PreferenceValue(qint64(value));
        } else if constexpr (std::is_floating_point_v<T>) {
            return PreferenceValue(double(value));
        } else if constexpr (std::is_same_v<T, QStringList>) {
            return PreferenceValue(value.join(kListSeparator));
        } else if constexpr (IsOptional<T>::value) {
            return value ? toStored(*value) : std::nullopt;
        } else {
            return std::nullopt;
        }
    }

    // A stored value as T; throws TypeError when the stored kind is not T's. A list is read from
    // its one text, or as it is when other code stored a real list.
    template <typename T>
    static T fromStored(const PreferenceValue& stored) {
        if constexpr (std::is_same_v<T, QStringList>) {
            if (const auto* text = std::get_if<QString>(&stored)) {
                return splitList(*text);
            }
            if (const auto* items = std::get_if<QStringList>(&stored)) {
                return *items;
            }
        } else if constexpr (std::is_same_v<T, QString> || std::is_same_v<T, bool>) {
            if (const auto* value = std::get_if<T>(&stored)) {
                return *value;
            }
        } else if constexpr (std::is_integral_v<T>) {
            if (const auto* value = std::get_if<qint64>(&stored)) {
                if (std::in_range<T>(*value)) {
                    return T(*value);
                }
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (const auto* value = std::get_if<double>(&stored)) {
                return T(*value);
            }
        } else if constexpr (IsOptional<T>::value) {
            return T(fromStored<typename T::value_type>(stored));
        }
        throw TypeError(QStringLiteral("type '%1' is not a subtype of type '%2'")
                            .arg(preferenceKindName(stored), typeName<T>()));
    }

private:
    // An empty text is an empty list, so writing no items reads back as no items.
    static QStringList splitList(const QString& text);
};

}  // namespace quil
