/*
 * Carries a gRPC status through the app's exception hierarchy and renders it as text. fromStatus
 * copies the code and message out of the status, and toString combines them with the name codeName
 * looks up.
 */
#include "app/nimbrelcore/grpc/grpc_error.h"

#include <grpcpp/support/status.h>

#include <array>

namespace quil {

// The code is stored as given, with no range check; codeName copes with values outside the table.
GrpcError::GrpcError(int code, QString message, std::source_location where)
    : AppError(std::move(message), where), m_code(code) {}

// Passing `where` on keeps the caller's location; left out, the constructor's own default would
// record this function instead. The status is not checked, so an OK one would give an error with
// code 0.
GrpcError GrpcError::fromStatus(const grpc::Status& status, std::source_location where) {
    return GrpcError(static_cast<int>(status.error_code()),
                     QString::fromStdString(status.error_message()), where);
}

QString GrpcError::codeName(int code) {
    // The index is the status code, so the order is fixed: entry 4 is DEADLINE_EXCEEDED and entry
    // 14 is UNAVAILABLE.
    static constexpr std::array<const char*, 17> kNames = {"OK",
                                                           "CANCELLED",
                                                           "UNKNOWN",
                                                           "INVALID_ARGUMENT",
                                                           "DEADLINE_EXCEEDED",
                                                           "NOT_FOUND",
                                                           "ALREADY_EXISTS",
                                                           "PERMISSION_DENIED",
                                                           "RESOURCE_EXHAUSTED",
                                                           "FAILED_PRECONDITION",
                                                           "ABORTED",
                                                           "OUT_OF_RANGE",
                                                           "UNIMPLEMENTED",
                                                           "INTERNAL",
                                                           "UNAVAILABLE",
                                                           "DATA_LOSS",
                                                           "UNAUTHENTICATED"};
    // Code 17 or -1 gets the same name as the real code 2; toString still prints the number, as in
    // "GrpcError (17 UNKNOWN)".
    if (code < 0 || code >= static_cast<int>(kNames.size())) {
        return QStringLiteral("UNKNOWN");
    }
    return QString::fromLatin1(kNames[static_cast<std::size_t>(code)]);
}

QString GrpcError::toString() const {
    QString text = QStringLiteral("GrpcError (%1 %2)").arg(m_code).arg(codeName(m_code));
    // The message is appended rather than passed through arg(), so a "%1" inside it stays literal.
    return message().isEmpty() ? text : text + QStringLiteral(": ") + message();
}

}  // namespace quil
