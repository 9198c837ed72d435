#pragma once

#include "hello/hello.grpc.pb.h"

namespace nimbrel {

class CallerCheck;
class CoreEngine;
class ServerQueue;

// hello.Hello: the app's liveness check of a core channel. The engine and the check must
// outlive the service.
class HelloGrpcService {
public:
    HelloGrpcService(CoreEngine& engine, const CallerCheck& check)
        : m_engine(engine), m_check(check) {}

    // What the server registers; it must outlive the server.
    grpc::Service* service() { return &m_service; }
    // Waits for calls on the queue of the started server.
    void listen(ServerQueue& queue);

private:
    CoreEngine& m_engine;
    const CallerCheck& m_check;
    hello::Hello::AsyncService m_service;
};

}  // namespace nimbrel
