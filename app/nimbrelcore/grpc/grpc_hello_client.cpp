/*
 * Sends the greeting as a unary call on the generated `hello.Hello` stub, through the same
 * unaryCall path as the core client.
 */
#include "app/nimbrelcore/grpc/grpc_hello_client.h"

#include "app/nimbrelcore/grpc/unary_call.h"

namespace quil {

// The channel needs no member of its own, since the generated stub keeps a shared reference to it.
GrpcHelloClient::GrpcHelloClient(std::shared_ptr<grpc::Channel> channel)
    : m_stub(hello::Hello::NewStub(channel)) {}

QCoro::Task<hello::HelloResponse> GrpcHelloClient::sayHello(hello::HelloRequest request,
                                                            CallOptions options) {
    return unaryCall<hello::HelloRequest, hello::HelloResponse>(
        std::move(request), options,
        [stub = m_stub](auto* context, const auto& body, auto* queue) {
            return stub->PrepareAsyncSayHello(context, body, queue);
        });
}

}  // namespace quil
