/*
 * Hands message and source location to AppError and keeps the failure kind and optional status.
 */
#include "app/core/http/http_error.h"

namespace quil {

HttpException::HttpException(HttpFailure failure, QString message, std::optional<int> statusCode,
                             std::source_location where)
    : AppError(std::move(message), where), m_failure(failure), m_statusCode(statusCode) {}

}  // namespace quil
