#include "nimbrel-core/call_gate.h"

#include <cstdlib>

namespace nimbrel {
namespace {

// A call that never answers; gRPC cancels it when the client's deadline passes or the server
// shuts down, and only then is it finished.
class HungCall : public grpc::ServerUnaryReactor {
public:
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerUnaryReactor* CallGate::run(grpc::CallbackServerContext* context,
                                        const CallerCheck& check, const FaultSwitches& faults,
                                        std::string_view method,
                                        const std::function<grpc::Status()>& work) {
    if (auto admitted = check.admit(*context); !admitted.ok()) {
        auto* reactor = context->DefaultReactor();
        reactor->Finish(admitted);
        return reactor;
    }
    if (const auto code = faults.exitCode(method))
        std::_Exit(*code);
    if (faults.hangs(method))
        return new HungCall();
    auto* reactor = context->DefaultReactor();
    reactor->Finish(work());
    return reactor;
}

}  // namespace nimbrel
