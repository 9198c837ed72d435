#pragma once

#include "hello/hello.grpc.pb.h"

namespace nimbrel {

class CallerCheck;
class CoreEngine;

// hello.Hello: the app's liveness check of a core channel. The engine and the check must
// outlive the service.
class HelloGrpcService : public hello::Hello::CallbackService {
public:
    HelloGrpcService(CoreEngine& engine, const CallerCheck& check)
        : m_engine(engine), m_check(check) {}

    grpc::ServerUnaryReactor* SayHello(grpc::CallbackServerContext* context,
                                       const hello::HelloRequest* request,
                                       hello::HelloResponse* response) override;

private:
    CoreEngine& m_engine;
    const CallerCheck& m_check;
};

}  // namespace nimbrel
