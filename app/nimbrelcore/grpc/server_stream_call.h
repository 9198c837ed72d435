#pragma once

#include "app/core/async/main_thread.h"
#include "app/core/async/stream.h"
#include "app/nimbrelcore/grpc/completion_pump.h"
#include "app/nimbrelcore/grpc/grpc_error.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>

namespace quil {

// One server-streaming call on the app's completion queue, seen as a Stream: each listening sends
// the request once and delivers the replies in order on the app's event loop, then the end, or a
// GrpcError and the end. Cancelling the listening cancels the call; nothing more is delivered.
//
// Lifetime: the call holds itself until gRPC reports its end and that report has reached the
// event loop; the listener's canceller holds it only weakly. Only the pump's thread steps it,
// one operation at a time.
template <typename Request, typename Response>
class ServerStreamCall final : public CompletionPump::Operation {
public:
    // The stub's PrepareAsync method for this stream.
    using Prepare = std::function<std::unique_ptr<grpc::ClientAsyncReader<Response>>(
        grpc::ClientContext*, const Request&, grpc::CompletionQueue*)>;

    static Stream<Response> stream(Request request, Prepare prepare) {
        return Stream<Response>(
            [request = std::move(request), prepare = std::move(prepare)](SinkPtr<Response> sink) ->
            typename Stream<Response>::Canceller {
                auto call = std::shared_ptr<ServerStreamCall>(new ServerStreamCall(sink));
                call->m_self = call;
                call->m_reader = prepare(&call->m_context, request, CompletionPump::queue());
                call->m_reader->StartCall(call.get());
                std::weak_ptr<ServerStreamCall> weak = call;
                return [weak]() {
                    if (auto live = weak.lock()) {
                        live->m_context.TryCancel();
                    }
                };
            });
    }

    void complete(bool ok) override {
        if (m_step == Step::finishing) {
            finished();
            return;
        }
        if (m_step == Step::reading && ok) {
            postToMainThread([sink = m_sink, item = std::move(m_item)]() { sink->add(item); });
            m_item.Clear();
        }
        if (ok) {
            m_step = Step::reading;
            m_reader->Read(&m_item, this);
        } else {
            // The call did not start, or no more replies come: the status tells which.
            m_step = Step::finishing;
            m_reader->Finish(&m_status, this);
        }
    }

private:
    enum class Step { starting, reading, finishing };

    explicit ServerStreamCall(SinkPtr<Response> sink) : m_sink(std::move(sink)) {}

    // The last step: hand the outcome and the call's own reference to the event loop, where the
    // call is released after the sink saw the end.
    void finished() {
        postToMainThread([sink = m_sink, status = m_status, self = std::move(m_self)]() mutable {
            if (!status.ok()) {
                sink->addError(GrpcError::fromStatus(status));
            }
            sink->close();
            self.reset();
        });
    }

    grpc::ClientContext m_context;
    std::unique_ptr<grpc::ClientAsyncReader<Response>> m_reader;
    Step m_step = Step::starting;
    Response m_item;
    grpc::Status m_status;
    SinkPtr<Response> m_sink;
    std::shared_ptr<ServerStreamCall> m_self;
};

}  // namespace quil
