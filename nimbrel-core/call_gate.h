#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "nimbrel-core/call_scope.h"
#include "nimbrel-core/caller_check.h"
#include "nimbrel-core/fault_switches.h"

namespace nimbrel {

// Every call passes here. A caller the check refuses, or a call outside the core's scope, gets
// its status and nothing else (no fault switch, no work); then a fault switch may end the
// process or hang the call; otherwise the work runs and its status ends the call.
class CallGate {
public:
    // OK, UNAUTHENTICATED for a caller the check refuses, or PERMISSION_DENIED for a call the
    // scope does not answer. Refused calls are not logged: only a stranger makes them.
    static grpc::Status admit(const grpc::ServerContextBase& context, const CallerCheck& check,
                              const CallScope& scope, std::string_view method);

    // The status that ends a unary call, or nullopt for a hung call: it stays unanswered until
    // the caller gives up or the server shuts down.
    static std::optional<grpc::Status> run(const grpc::ServerContextBase& context,
                                           const CallerCheck& check, const CallScope& scope,
                                           const FaultSwitches& faults, std::string_view method,
                                           const std::function<grpc::Status()>& work);
};

}  // namespace nimbrel
