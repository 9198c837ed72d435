#pragma once

#include "app/core/container/cell_text.h"
#include "app/core/error/app_error.h"

#include <concepts>
#include <variant>

namespace quil {

// The state of a future or stream cell: loading, a value, or an error.
template <typename T>
class AsyncValue {
public:
    static AsyncValue loading() { return AsyncValue(); }
    static AsyncValue data(T value) { return AsyncValue(std::move(value)); }
    static AsyncValue error(ErrorPtr error) { return AsyncValue(std::move(error)); }

    bool isLoading() const { return std::holds_alternative<std::monostate>(m_state); }
    bool hasValue() const { return std::holds_alternative<T>(m_state); }
    bool hasError() const { return std::holds_alternative<ErrorPtr>(m_state); }

    // The value, or null while loading or failed.
    const T* value() const { return std::get_if<T>(&m_state); }
    ErrorPtr error() const { return hasError() ? std::get<ErrorPtr>(m_state) : ErrorPtr(); }

    // The value; the cell's error is rethrown, and reading a cell that is still loading is a
    // StateError (callers that need a loaded value say so by using this).
    const T& requireValue() const {
        if (const auto* error = std::get_if<ErrorPtr>(&m_state)) {
            error->rethrow();
        }
        if (const auto* value = std::get_if<T>(&m_state)) {
            return *value;
        }
        throw StateError(QStringLiteral("the value has not loaded yet"));
    }

    QString toString() const {
        if (const auto* value = std::get_if<T>(&m_state)) {
            return QStringLiteral("AsyncData(value: ") + cellText(*value) + QLatin1Char(')');
        }
        if (const auto* error = std::get_if<ErrorPtr>(&m_state)) {
            return QStringLiteral("AsyncError(error: ") +
                   (*error ? (*error)->toString() : QStringLiteral("null")) + QLatin1Char(')');
        }
        return QStringLiteral("AsyncLoading()");
    }

    friend bool operator==(const AsyncValue& a, const AsyncValue& b)
        requires std::equality_comparable<T>
    {
        return a.m_state == b.m_state;
    }

private:
    AsyncValue() = default;
    explicit AsyncValue(T value) : m_state(std::move(value)) {}
    explicit AsyncValue(ErrorPtr error) : m_state(std::move(error)) {}

    std::variant<std::monostate, T, ErrorPtr> m_state;
};

}  // namespace quil
