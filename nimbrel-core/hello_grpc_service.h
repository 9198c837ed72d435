#pragma once

#include "hello/hello.grpc.pb.h"

namespace nimbrel {

class CoreEngine;

// hello.Hello: the app's liveness check of a core channel.
class HelloGrpcService : public hello::Hello::CallbackService {
public:
    explicit HelloGrpcService(CoreEngine& engine) : m_engine(engine) {}

    grpc::ServerUnaryReactor* SayHello(grpc::CallbackServerContext* context,
                                       const hello::HelloRequest* request,
                                       hello::HelloResponse* response) override;

private:
    CoreEngine& m_engine;
};

}  // namespace nimbrel
