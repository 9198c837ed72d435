#pragma once

#include "app/core/error/app_error.h"

namespace grpc {
class Status;
}

namespace quil {

// A failed call on the core's gRPC API: the status code (0..16) and the status message. The
// product event log classifies it through `rpcStatus` ("network", "GrpcError", "rpc_code").
class GrpcError : public AppError {
public:
    // Standard status codes the callers branch on.
    static constexpr int kUnknown = 2;
    static constexpr int kDeadlineExceeded = 4;
    static constexpr int kUnavailable = 14;

    GrpcError(int code, QString message,
              std::source_location where = std::source_location::current());

    // The error for a non-OK status of a finished call.
    static GrpcError fromStatus(const grpc::Status& status,
                                std::source_location where = std::source_location::current());

    std::string_view kindName() const override { return "GrpcError"; }
    std::optional<int> rpcStatus() const override { return m_code; }
    // "GrpcError (14 UNAVAILABLE): message".
    QString toString() const override;

    int code() const { return m_code; }
    // The standard name of the code ("DEADLINE_EXCEEDED"), or "UNKNOWN" outside 0..16.
    static QString codeName(int code);

private:
    int m_code;
};

}  // namespace quil
