#pragma once

#include "app/core/error/app_error.h"

namespace quil {

// The failure of the statistics repository: one form, `unexpected`, carrying the error of the
// core's statistics stream. A value, and also an error, like the other failure families.
class StatsFailure : public AppError {
public:
    static StatsFailure unexpected(ErrorPtr error, StackTrace stackTrace,
                                   std::source_location where = std::source_location::current());

    const ErrorPtr& error() const { return m_error; }
    const StackTrace& stackTrace() const { return m_stackTrace; }

    std::string_view kindName() const override { return "StatsFailure"; }
    // "StatsFailure.unexpected(error: …, stackTrace: …)"
    QString toString() const override;
    ErrorPtr wrapped() const override { return m_error; }
    std::optional<FailureKind> failureKind() const override { return FailureKind::unexpected; }

    // Errors of the same kind and text, and equal traces.
    friend bool operator==(const StatsFailure& a, const StatsFailure& b);

private:
    StatsFailure(ErrorPtr error, StackTrace stackTrace, std::source_location where);

    ErrorPtr m_error;
    StackTrace m_stackTrace;
};

}  // namespace quil
