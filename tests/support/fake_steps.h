#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/error/app_error.h"

#include <qcoro/qcorotask.h>

#include <deque>
#include <map>
#include <memory>
#include <type_traits>

namespace quil::test {

// The scripted course of a fake's operations, for fakes that answer from their own state. Each
// call of an operation first takes the next step queued for it: go on, fail with an error, or
// wait until the test releases it (then go on, or fail with the error given at release). With
// nothing queued a call goes on at once. `Op` is the fake's enum of operations.
template <typename Op>
class FakeSteps {
public:
    void passNext(Op op) { m_state->queued[op].push_back(Step{}); }
    void failNext(Op op, ErrorPtr error) { m_state->queued[op].push_back(Step{.failure = std::move(error)}); }
    template <typename E>
        requires std::is_base_of_v<AppError, E>
    void failNext(Op op, E error) {
        failNext(op, ErrorPtr::make(std::move(error)));
    }
    void holdNext(Op op) { m_state->queued[op].push_back(Step{.hold = true}); }

    // The calls of `op` waiting for their release.
    std::size_t held(Op op) const {
        const auto found = m_state->held.find(op);
        return found == m_state->held.end() ? 0 : found->second.size();
    }
    // Lets the oldest waiting call of `op` go on, or fail with `failure`. A StateError when none
    // waits: the test expected a call that never came.
    void release(Op op, ErrorPtr failure = {}) {
        auto& waiting = m_state->held[op];
        if (waiting.empty()) {
            throw StateError(QStringLiteral("no held call to release"));
        }
        Completer<void> gate = waiting.front();
        waiting.pop_front();
        if (failure) {
            gate.fail(std::move(failure));
        } else {
            gate.complete();
        }
    }

    // Lets every waiting call go on, so that no call outlives its test.
    void releaseAll() {
        for (auto& [op, waiting] : m_state->held) {
            while (!waiting.empty()) {
                Completer<void> gate = waiting.front();
                waiting.pop_front();
                gate.complete();
            }
        }
    }

    // Awaited by the fake as each call of `op` starts.
    QCoro::Task<void> take(Op op) {
        const std::shared_ptr<State> state = m_state;
        auto& queued = state->queued[op];
        if (queued.empty()) {
            co_return;
        }
        const Step step = queued.front();
        queued.pop_front();
        if (step.failure) {
            step.failure.rethrow();
        }
        if (step.hold) {
            Completer<void> gate;
            state->held[op].push_back(gate);
            co_await gate.future();
        }
    }

private:
    struct Step {
        ErrorPtr failure;
        bool hold = false;
    };
    struct State {
        std::map<Op, std::deque<Step>> queued;
        std::map<Op, std::deque<Completer<void>>> held;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace quil::test
