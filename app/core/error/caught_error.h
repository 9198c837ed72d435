#pragma once

#include "app/core/error/app_error.h"

#include <QString>

#include <variant>

namespace quil {

// What an unexpected failure carries: a caught error, or a failure text when the failure was
// reported as words (a core's stopped status) rather than thrown.
class CaughtError {
public:
    CaughtError(ErrorPtr error) : m_value(std::move(error)) {}
    CaughtError(QString text) : m_value(std::move(text)) {}

    // The error itself; null for a text.
    ErrorPtr error() const;
    // The error's text form, or the text.
    QString toString() const;

    // Texts compare as texts; errors by kind and text form, so a failure rebuilt from the same
    // error equals the first one.
    friend bool operator==(const CaughtError& a, const CaughtError& b);

private:
    std::variant<ErrorPtr, QString> m_value;
};

}  // namespace quil
