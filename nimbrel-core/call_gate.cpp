/*
 * Puts each gRPC call through its checks in a fixed order, caller, scope, fault switch and then
 * work, and the first stage with an answer ends it.
 */
#include "nimbrel-core/call_gate.h"

#include <cstdlib>

namespace nimbrel {

grpc::Status CallGate::admit(const grpc::ServerContextBase& context, const CallerCheck& check,
                             const CallScope& scope, std::string_view method) {
    // The caller comes first, so a refused one does not learn which methods the scope answers.
    if (auto admitted = check.admit(context); !admitted.ok())
        return admitted;
    if (auto answered = scope.admitsCall(method); !answered)
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, answered.error());
    return grpc::Status::OK;
}

std::optional<grpc::Status> CallGate::run(const grpc::ServerContextBase& context,
                                          const CallerCheck& check, const CallScope& scope,
                                          const FaultSwitches& faults, std::string_view method,
                                          const std::function<grpc::Status()>& work) {
    if (auto admitted = admit(context, check, scope, method); !admitted.ok())
        return admitted;
    // _Exit runs no destructors or atexit handlers, so the process ends abruptly, with the
    // switch's code.
    if (const auto code = faults.exitCode(method))
        std::_Exit(*code);
    if (faults.hangs(method))
        return std::nullopt;
    return work();
}

}  // namespace nimbrel
