#include "nimbrel-core/hello_grpc_service.h"

#include "nimbrel-core/call_gate.h"
#include "nimbrel-core/core_engine.h"

namespace nimbrel {

grpc::ServerUnaryReactor* HelloGrpcService::SayHello(grpc::CallbackServerContext* context,
                                                     const hello::HelloRequest* request,
                                                     hello::HelloResponse* response) {
    return CallGate::run(context, m_check, m_engine.faults(), "SayHello", [&] {
        response->set_message("Hello, " + request->name());
        return grpc::Status::OK;
    });
}

}  // namespace nimbrel
