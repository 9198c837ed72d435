#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/time/clock.h"
#include "app/nimbrelcore/grpc/call_options.h"
#include "app/nimbrelcore/grpc/grpc_error.h"

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <variant>
#include <vector>

namespace quil::test {

// A scripted unary method of a fake client. Each call is recorded, then takes the next queued
// outcome: a reply, an error, or a hold that keeps the call pending until the test releases it.
// With an empty queue the default reply answers. A held call with a deadline fails with
// DEADLINE_EXCEEDED when the deadline passes on the scheduler given at construction (if any).
template <typename Request, typename Response>
class ScriptedCall {
public:
    struct Call {
        Request request;
        CallOptions options;
    };

    explicit ScriptedCall(Scheduler* scheduler = nullptr)
        : m_state(std::make_shared<State>()), m_scheduler(scheduler) {}

    void enqueueReply(Response reply) { m_state->outcomes.emplace_back(std::move(reply)); }
    void enqueueError(ErrorPtr error) { m_state->outcomes.emplace_back(std::move(error)); }
    template <typename E>
    requires std::is_base_of_v<AppError, E>
    void enqueueError(E error) { enqueueError(ErrorPtr::make(std::move(error))); }
    void enqueueGrpcError(int code, QString message = {}) {
        enqueueError(GrpcError(code, std::move(message)));
    }
    void enqueueHold() { m_state->outcomes.emplace_back(Hold{}); }
    void setDefaultReply(Response reply) { m_state->defaultReply = std::move(reply); }

    const std::vector<Call>& calls() const { return m_state->calls; }
    std::size_t callCount() const { return m_state->calls.size(); }
    const Call& lastCall() const { return m_state->calls.back(); }

    // Held calls still waiting (not yet released nor past their deadline).
    std::size_t pendingCount() const {
        return std::ranges::count_if(
            m_state->held, [](const Held& held) { return !held.completer.isCompleted(); });
    }
    // Answers the oldest held call.
    void releaseNext(Response reply) { takeHeld().completer.complete(std::move(reply)); }
    void failNext(ErrorPtr error) { takeHeld().completer.fail(std::move(error)); }

    QCoro::Task<Response> invoke(Request request, CallOptions options) {
        auto state = m_state;
        state->calls.push_back(Call{request, options});
        Outcome outcome = state->defaultReply;
        if (!state->outcomes.empty()) {
            outcome = std::move(state->outcomes.front());
            state->outcomes.pop_front();
        }
        if (auto* error = std::get_if<ErrorPtr>(&outcome)) {
            error->rethrow();
        }
        if (auto* reply = std::get_if<Response>(&outcome)) {
            co_return *reply;
        }
        Held held;
        auto future = held.completer.future();
        if (m_scheduler != nullptr && options.deadline) {
            held.deadline =
                m_scheduler->singleShot(*options.deadline, [completer = held.completer]() mutable {
                    completer.fail(GrpcError(GrpcError::kDeadlineExceeded,
                                             QStringLiteral("Deadline Exceeded")));
                });
        }
        state->held.push_back(std::move(held));
        co_return co_await future;
    }

private:
    struct Hold {};
    using Outcome = std::variant<Response, ErrorPtr, Hold>;
    struct Held {
        Completer<Response> completer;
        Timer deadline;
    };
    struct State {
        std::deque<Outcome> outcomes;
        Response defaultReply{};
        std::vector<Call> calls;
        std::deque<Held> held;
    };

    Held takeHeld() {
        while (!m_state->held.empty() && m_state->held.front().completer.isCompleted()) {
            m_state->held.pop_front();
        }
        if (m_state->held.empty()) {
            throw StateError(QStringLiteral("no held call to release"));
        }
        Held held = std::move(m_state->held.front());
        m_state->held.pop_front();
        return held;
    }

    std::shared_ptr<State> m_state;
    Scheduler* m_scheduler;
};

}  // namespace quil::test
