#pragma once

#include "app/core/async/main_thread.h"
#include "app/core/async/shared_future.h"
#include "app/nimbrelcore/grpc/call_options.h"
#include "app/nimbrelcore/grpc/completion_pump.h"
#include "app/nimbrelcore/grpc/grpc_error.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/status.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace quil {

namespace detail {

// Everything one unary call needs until gRPC reports its end. The call holds itself from its
// start until that report has reached the event loop, so the awaiting task may go first.
template <typename Response>
class UnaryCallState final : public CompletionPump::Operation {
public:
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader;
    Response response;
    grpc::Status status;
    Completer<Response> result;
    std::shared_ptr<UnaryCallState> self;

    // A unary call's one operation always completes with `ok`; the status tells the outcome.
    void complete(bool /*ok*/) override {
        // The outcome belongs to the event loop. The state moves along with it: the context
        // holds the channel, whose last reference is released there rather than on the pump.
        postToMainThread([state = std::move(self)]() {
            if (state->status.ok()) {
                state->result.complete(std::move(state->response));
            } else {
                state->result.fail(GrpcError::fromStatus(state->status));
            }
        });
    }
};

}  // namespace detail

// Runs one unary call on the app's completion queue and yields its reply on the app's event
// loop, or throws GrpcError. `prepare(context, request, queue)` is the stub's PrepareAsync method.
// The deadline, when given, travels to the server too.
template <typename Request, typename Response, typename Prepare>
QCoro::Task<Response> unaryCall(Request request, CallOptions options, Prepare prepare) {
    auto state = std::make_shared<detail::UnaryCallState<Response>>();
    if (options.deadline) {
        state->context.set_deadline(std::chrono::system_clock::now() + *options.deadline);
    }
    auto future = state->result.future();
    state->reader = prepare(&state->context, request, CompletionPump::queue());
    state->reader->StartCall();
    state->self = state;
    state->reader->Finish(&state->response, &state->status, state.get());
    state.reset();
    co_return co_await future;
}

}  // namespace quil
