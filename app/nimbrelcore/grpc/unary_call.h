#pragma once

#include "app/core/async/main_thread.h"
#include "app/core/async/shared_future.h"
#include "app/nimbrelcore/grpc/call_options.h"
#include "app/nimbrelcore/grpc/grpc_error.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace quil {

namespace detail {

// Everything one unary call needs until gRPC reports its end; shared by the awaiting task and the
// completion callback, so either may go first.
template <typename Request, typename Response>
struct UnaryCallState {
    grpc::ClientContext context;
    Request request;
    Response response;
    Completer<Response> result;
};

}  // namespace detail

// Runs one unary call of the callback API and yields its reply on the app's event loop, or
// throws GrpcError. `begin(context, request, response, done)` is the stub's async method. The
// deadline, when given, travels to the server too.
template <typename Request, typename Response, typename Begin>
QCoro::Task<Response> unaryCall(Request request, CallOptions options, Begin begin) {
    auto state = std::make_shared<detail::UnaryCallState<Request, Response>>();
    state->request = std::move(request);
    if (options.deadline) {
        state->context.set_deadline(std::chrono::system_clock::now() + *options.deadline);
    }
    auto future = state->result.future();
    begin(&state->context, &state->request, &state->response, [state](grpc::Status status) mutable {
        // gRPC calls back on its own threads; the outcome belongs to the event loop. The state
        // moves along with it: the context holds the channel, and the last reference to a
        // channel must never drop on one of gRPC's own threads (its shutdown joins them).
        postToMainThread([state = std::move(state), status = std::move(status)]() {
            if (status.ok()) {
                state->result.complete(std::move(state->response));
            } else {
                state->result.fail(GrpcError::fromStatus(status));
            }
        });
    });
    state.reset();
    co_return co_await future;
}

}  // namespace quil
