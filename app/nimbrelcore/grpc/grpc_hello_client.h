/*
 * Declares the channel-backed greeting client, whose one piece of state is the stub.
 */
#pragma once

#include "app/nimbrelcore/grpc/hello_client.h"

#include "hello/hello.grpc.pb.h"

#include <grpcpp/channel.h>

#include <memory>

namespace quil {

// HelloClient over a real gRPC channel.
class GrpcHelloClient final : public HelloClient {
public:
    explicit GrpcHelloClient(std::shared_ptr<grpc::Channel> channel);

    QCoro::Task<hello::HelloResponse> sayHello(hello::HelloRequest request,
                                               CallOptions options) override;

private:
    // Shared so that the lambda handed to unaryCall can hold it independently of this client.
    std::shared_ptr<hello::Hello::Stub> m_stub;
};

}  // namespace quil
