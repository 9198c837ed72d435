#pragma once

#include "ncore/core.grpc.pb.h"
#include "nimbrel-core/open_streams.h"

namespace nimbrel {

class CallerCheck;
class CoreEngine;
class ServerQueue;

// The ncore.Core service: admits the caller, converts each request, lets the engine answer it
// and converts the answer back. Streams replay the latest status and statistics to each new
// listener. The engine and the check must outlive the service.
class CoreGrpcService {
public:
    CoreGrpcService(CoreEngine& engine, const CallerCheck& check)
        : m_engine(engine), m_check(check) {}

    // What the server registers; it must outlive the server.
    grpc::Service* service() { return &m_service; }
    // Waits for calls of every method on the queue of the started server.
    void listen(ServerQueue& queue);

    // Ends every open stream, and every stream opened later, with UNAVAILABLE.
    void closeStreams() { m_streams.closeAll(); }

private:
    template <typename Request, typename Response, typename Ask, typename Work>
    void listenUnary(ServerQueue& queue, std::string_view method, Ask ask, Work work);

    CoreEngine& m_engine;
    const CallerCheck& m_check;
    OpenStreams m_streams;
    ncore::Core::AsyncService m_service;
};

}  // namespace nimbrel
