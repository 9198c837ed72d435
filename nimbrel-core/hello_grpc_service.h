#pragma once

#include "hello/hello.grpc.pb.h"

namespace nimbrel {

class CallScope;
class CallerCheck;
class CoreEngine;
class ServerQueue;

// hello.Hello: the app's liveness check of a core channel. The engine, the check and the scope
// must outlive the service.
class HelloGrpcService {
public:
    HelloGrpcService(CoreEngine& engine, const CallerCheck& check, const CallScope& scope)
        : m_engine(engine), m_check(check), m_scope(scope) {}

    // What the server registers; it must outlive the server.
    grpc::Service* service() { return &m_service; }
    // Waits for calls on the queue of the started server.
    void listen(ServerQueue& queue);

private:
    CoreEngine& m_engine;
    const CallerCheck& m_check;
    const CallScope& m_scope;
    hello::Hello::AsyncService m_service;
};

}  // namespace nimbrel
