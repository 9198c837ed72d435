#pragma once

#include "app/core/error/app_error.h"

#include <QString>

namespace quil {

// The failures of the log repository. One kind: unexpected, with the caught error and its trace.
class LogFailure {
public:
    static LogFailure unexpected(ErrorPtr error, StackTrace stackTrace);

    FailureKind kind() const { return FailureKind::unexpected; }
    const ErrorPtr& error() const { return m_error; }
    const StackTrace& stackTrace() const { return m_stackTrace; }

    // "LogFailure.unexpected(error: …, stackTrace: …)"
    QString toString() const;
    // Errors compare by kind and text (deeply), traces frame by frame.
    friend bool operator==(const LogFailure& a, const LogFailure& b);

private:
    LogFailure(ErrorPtr error, StackTrace stackTrace)
        : m_error(std::move(error)), m_stackTrace(std::move(stackTrace)) {}

    ErrorPtr m_error;
    StackTrace m_stackTrace;
};

}  // namespace quil
