/*
 * The base is initialised first, so the text is made before the move.
 */
#include "app/core/logging/log_failure_error.h"

namespace quil {

LogFailureError::LogFailureError(LogFailure failure, std::source_location where)
    : AppError(failure.toString(), where), m_failure(std::move(failure)) {}

}  // namespace quil
