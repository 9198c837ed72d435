#pragma once

#include <functional>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "nimbrel-core/caller_check.h"
#include "nimbrel-core/fault_switches.h"

namespace nimbrel {

// Every call passes here. A caller the check refuses gets its status and nothing else (no
// fault switch, no work); then a fault switch may end the process or hang the call (until
// the caller gives up or the server shuts down); otherwise the work runs and its status ends
// the call.
class CallGate {
public:
    static grpc::ServerUnaryReactor* run(grpc::CallbackServerContext* context,
                                         const CallerCheck& check, const FaultSwitches& faults,
                                         std::string_view method,
                                         const std::function<grpc::Status()>& work);

    // A server stream for an admitted caller, else one that ends at once with the refusal.
    template <typename Message, typename MakeStream>
    static grpc::ServerWriteReactor<Message>* stream(grpc::CallbackServerContext* context,
                                                     const CallerCheck& check, MakeStream&& make) {
        if (auto admitted = check.admit(*context); !admitted.ok())
            return new RefusedStream<Message>(admitted);
        return make();
    }

private:
    template <typename Message>
    class RefusedStream : public grpc::ServerWriteReactor<Message> {
    public:
        explicit RefusedStream(const grpc::Status& status) { this->Finish(status); }
        void OnDone() override { delete this; }
    };
};

}  // namespace nimbrel
