/*
 * Holds at most one answer to exit requests and lets a request through when there is none.
 */
#include "app/features/window/exit_requests.h"

#include <memory>

namespace quil {

namespace {

struct Installed {
    std::shared_ptr<Subscription::State> owner;
    ExitRequests::Answer answer;
};

Installed& installed() {
    static Installed instance;
    return instance;
}

}  // namespace

Subscription ExitRequests::answerWith(Answer answer) {
    auto state = std::make_shared<Subscription::State>();
    std::weak_ptr<Subscription::State> weak = state;
    // A strong pointer here would make the state own itself through its own cancel.
    state->cancel = [weak]() {
        // Only the answer this subscription installed goes; a newer one stays.
        if (installed().owner == weak.lock()) {
            installed() = Installed{};
        }
    };
    installed() = Installed{state, std::move(answer)};
    return Subscription(state);
}

QCoro::Task<bool> ExitRequests::request() {
    // The copy lives in this coroutine's frame, so the callable outlasts the await even when the
    // answer is replaced or withdrawn meanwhile.
    const Answer answer = installed().answer;
    if (!answer) {
        co_return true;
    }
    const bool allowed = co_await answer();
    co_return allowed;
}

}  // namespace quil
