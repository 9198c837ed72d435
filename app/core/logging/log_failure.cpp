/*
 * Wraps a caught error and its trace as a value that can be printed and compared. A null error is
 * allowed throughout and prints as "null".
 */
#include "app/core/logging/log_failure.h"

namespace quil {

namespace {

QString errorText(const ErrorPtr& error) {
    return error ? error->toString() : QStringLiteral("null");
}

}  // namespace

LogFailure LogFailure::unexpected(ErrorPtr error, StackTrace stackTrace) {
    return LogFailure(std::move(error), std::move(stackTrace));
}

QString LogFailure::toString() const {
    return QStringLiteral("LogFailure.unexpected(error: ") + errorText(m_error) + QStringLiteral(", stackTrace: ") +
           m_stackTrace.toString() + QLatin1Char(')');
}

bool operator==(const LogFailure& a, const LogFailure& b) {
    // Two null errors match, and a null never matches a real one. Pointers are not compared, so
    // separately caught errors can be equal.
    const bool sameError = (!a.m_error && !b.m_error) ||
                           (a.m_error && b.m_error && a.m_error->kindName() == b.m_error->kindName() &&
                            a.m_error->toString() == b.m_error->toString());
    return sameError && a.m_stackTrace == b.m_stackTrace;
}

}  // namespace quil
