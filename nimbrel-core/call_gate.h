#pragma once

#include <functional>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "nimbrel-core/fault_switches.h"

namespace nimbrel {

// Every unary call passes here: a fault switch may end the process or hang the call (until
// the caller gives up or the server shuts down); otherwise the work runs and its status ends
// the call.
class CallGate {
public:
    static grpc::ServerUnaryReactor* run(grpc::CallbackServerContext* context,
                                         const FaultSwitches& faults, std::string_view method,
                                         const std::function<grpc::Status()>& work);
};

}  // namespace nimbrel
