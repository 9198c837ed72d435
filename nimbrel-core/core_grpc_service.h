#pragma once

#include "ncore/core.grpc.pb.h"
#include "nimbrel-core/open_streams.h"

namespace nimbrel {

class CallScope;
class CallerCheck;
class CoreEngine;
class ServerQueue;

// The ncore.Core service: admits the caller and its call, converts each request, lets the engine
// answer it and converts the answer back. Streams replay the latest status and statistics to
// each new listener. The engine, the check and the scope must outlive the service.
class CoreGrpcService {
public:
    CoreGrpcService(CoreEngine& engine, const CallerCheck& check, const CallScope& scope)
        : m_engine(engine), m_check(check), m_scope(scope) {}

    // What the server registers; it must outlive the server.
    grpc::Service* service() { return &m_service; }
    // Waits for calls of every method on the queue of the started server.
    void listen(ServerQueue& queue);

    // Ends every open stream, and every stream opened later, with UNAVAILABLE.
    void closeStreams() { m_streams.closeAll(); }

private:
    template <typename Request, typename Response, typename Ask, typename Work>
    void listenUnary(ServerQueue& queue, std::string_view method, Ask ask, Work work);
    // Ends a call whose request the scope refuses; the refusal goes to the core's log too, as a
    // refused request of a call the app makes points at a fault worth seeing.
    grpc::Status refuse(const std::string& reason);

    CoreEngine& m_engine;
    const CallerCheck& m_check;
    const CallScope& m_scope;
    OpenStreams m_streams;
    ncore::Core::AsyncService m_service;
};

}  // namespace nimbrel
