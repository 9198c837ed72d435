/*
 * Registers a handler that answers SayHello with a greeting built from the request's name, once
 * CallGate lets the call through.
 */
#include "nimbrel-core/hello_grpc_service.h"

#include "nimbrel-core/call_gate.h"
#include "nimbrel-core/core_engine.h"
#include "nimbrel-core/unary_call.h"

namespace nimbrel {

void HelloGrpcService::listen(ServerQueue& queue) {
    UnaryCall<hello::HelloRequest, hello::HelloResponse>::listen(
        queue,
        [this](auto* context, auto* request, auto* responder, auto* cq, void* tag) {
            // The queue is passed twice, for the call's own operations and for the arrival of a
            // new call, so the same threads handle both.
            m_service.RequestSayHello(context, request, responder, cq, cq, tag);
        },
        [this](const grpc::ServerContext& context, const hello::HelloRequest& request,
               hello::HelloResponse& response) {
            return CallGate::run(context, m_check, m_scope, m_engine.faults(), "SayHello", [&] {
                response.set_message("Hello, " + request.name());
                return grpc::Status::OK;
            });
        });
}

}  // namespace nimbrel
