#pragma once

#include "app/core/error/app_error.h"
#include "app/core/logging/log_failure.h"

namespace quil {

// A LogFailure thrown, where a cell fails with it. Classifiers see through it to the failure's
// error.
class LogFailureError final : public AppError {
public:
    explicit LogFailureError(LogFailure failure, std::source_location where = std::source_location::current());

    std::string_view kindName() const override { return "LogFailure"; }
    QString toString() const override { return m_failure.toString(); }
    ErrorPtr wrapped() const override { return m_failure.error(); }
    std::optional<FailureKind> failureKind() const override { return m_failure.kind(); }
    const LogFailure& failure() const { return m_failure; }

private:
    LogFailure m_failure;
};

}  // namespace quil
