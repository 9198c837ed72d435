/*
 * Reads and compares a value that holds either an ErrorPtr or a QString, where the ErrorPtr itself
 * may be null.
 */
#include "app/core/error/caught_error.h"

namespace quil {

ErrorPtr CaughtError::error() const {
    const auto* error = std::get_if<ErrorPtr>(&m_value);
    return error ? *error : ErrorPtr();
}

QString CaughtError::toString() const {
    if (const auto* text = std::get_if<QString>(&m_value)) {
        return *text;
    }
    const auto& error = std::get<ErrorPtr>(m_value);
    return error ? error->toString() : QStringLiteral("null");
}

bool operator==(const CaughtError& a, const CaughtError& b) {
    // A text never equals an error, even one whose toString() reads the same.
    if (a.m_value.index() != b.m_value.index()) {
        return false;
    }
    if (const auto* text = std::get_if<QString>(&a.m_value)) {
        return *text == std::get<QString>(b.m_value);
    }
    const ErrorPtr& x = std::get<ErrorPtr>(a.m_value);
    const ErrorPtr& y = std::get<ErrorPtr>(b.m_value);
    // Two null errors are equal; a single null is not.
    if (!x || !y) {
        return !x && !y;
    }
    return x == y || (x->kindName() == y->kindName() && x->toString() == y->toString());
}

}  // namespace quil
