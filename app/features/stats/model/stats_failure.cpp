/*
 * Builds, prints and compares the statistics failure. Text and equality both wrap the stored error
 * in CaughtError, so neither works on the bare pointer.
 */
#include "app/features/stats/model/stats_failure.h"

#include "app/core/error/caught_error.h"

namespace quil {

StatsFailure::StatsFailure(ErrorPtr error, StackTrace stackTrace, std::source_location where)
    : AppError(QString(), where), m_error(std::move(error)), m_stackTrace(std::move(stackTrace)) {}

// The default `where` is evaluated at the call, so it names the caller's place and is handed on
// unchanged.
StatsFailure StatsFailure::unexpected(ErrorPtr error, StackTrace stackTrace, std::source_location where) {
    return StatsFailure(std::move(error), std::move(stackTrace), where);
}

QString StatsFailure::toString() const {
    return QStringLiteral("StatsFailure.unexpected(error: ") + CaughtError(m_error).toString() +
           QStringLiteral(", stackTrace: ") + m_stackTrace.toString() + QLatin1Char(')');
}

bool operator==(const StatsFailure& a, const StatsFailure& b) {
    return CaughtError(a.m_error) == CaughtError(b.m_error) && a.m_stackTrace == b.m_stackTrace;
}

}  // namespace quil
