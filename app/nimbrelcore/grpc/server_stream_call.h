#pragma once

#include "app/core/async/main_thread.h"
#include "app/core/async/stream.h"
#include "app/nimbrelcore/grpc/grpc_error.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>

namespace quil {

// One server-streaming call of the callback API, seen as a Stream: each listening sends the
// request once and delivers the replies in order on the app's event loop, then the end, or a
// GrpcError and the end. Cancelling the listening cancels the call; nothing more is delivered.
//
// Lifetime: the call holds itself until gRPC reports its end (OnDone) and that report has reached
// the event loop; the listener's canceller holds it only weakly.
template <typename Request, typename Response>
class ServerStreamCall final : public grpc::ClientReadReactor<Response> {
public:
    // The stub's async method for this stream: associates the context and request with a reactor.
    using Begin = std::function<void(grpc::ClientContext*, const Request*,
                                     grpc::ClientReadReactor<Response>*)>;

    static Stream<Response> stream(Request request, Begin begin) {
        return Stream<Response>(
            [request = std::move(request), begin = std::move(begin)](SinkPtr<Response> sink) ->
            typename Stream<Response>::Canceller {
                auto call = std::shared_ptr<ServerStreamCall>(new ServerStreamCall(request, sink));
                call->m_self = call;
                begin(&call->m_context, &call->m_request, call.get());
                call->StartRead(&call->m_item);
                call->StartCall();
                std::weak_ptr<ServerStreamCall> weak = call;
                return [weak]() {
                    if (auto live = weak.lock()) {
                        live->m_context.TryCancel();
                    }
                };
            });
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            // No more replies; OnDone follows with the call's status.
            return;
        }
        postToMainThread([sink = m_sink, item = std::move(m_item)]() { sink->add(item); });
        m_item.Clear();
        this->StartRead(&m_item);
    }

    void OnDone(const grpc::Status& status) override {
        // The last callback: hand the outcome and the call's own reference to the event loop,
        // where the call is released after the sink saw the end.
        postToMainThread([sink = m_sink, status, self = std::move(m_self)]() mutable {
            if (!status.ok()) {
                sink->addError(GrpcError::fromStatus(status));
            }
            sink->close();
            self.reset();
        });
    }

private:
    ServerStreamCall(Request request, SinkPtr<Response> sink)
        : m_request(std::move(request)), m_sink(std::move(sink)) {}

    grpc::ClientContext m_context;
    Request m_request;
    Response m_item;
    SinkPtr<Response> m_sink;
    std::shared_ptr<ServerStreamCall> m_self;
};

}  // namespace quil
