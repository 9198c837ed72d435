#include "nimbrel-core/call_gate.h"

#include <cstdlib>

namespace nimbrel {

std::optional<grpc::Status> CallGate::run(const grpc::ServerContextBase& context,
                                          const CallerCheck& check, const FaultSwitches& faults,
                                          std::string_view method,
                                          const std::function<grpc::Status()>& work) {
    if (auto admitted = check.admit(context); !admitted.ok())
        return admitted;
    if (const auto code = faults.exitCode(method))
        std::_Exit(*code);
    if (faults.hangs(method))
        return std::nullopt;
    return work();
}

}  // namespace nimbrel
