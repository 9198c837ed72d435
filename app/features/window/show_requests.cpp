/*
 * Passes requests to show the window to the one installed answer, or remembers that one came until
 * an answer arrives.
 */
#include "app/features/window/show_requests.h"

#include <memory>

namespace quil {

namespace {

struct Installed {
    std::shared_ptr<Subscription::State> owner;
    ShowRequests::Answer answer;
    // A flag, not a count: three early requests lead to one call.
    bool kept = false;
};

Installed& installed() {
    static Installed instance;
    return instance;
}

}  // namespace

Subscription ShowRequests::answerWith(Answer answer) {
    auto state = std::make_shared<Subscription::State>();
    std::weak_ptr<Subscription::State> weak = state;
    state->cancel = [weak]() {
        // Only the answer this subscription installed goes; a newer one stays.
        if (installed().owner == weak.lock()) {
            installed().owner.reset();
            installed().answer = nullptr;
        }
    };
    // Taken and cleared before the answer runs, so the request is not carried out again by a later
    // answer. That call happens before the caller holds the subscription.
    const bool kept = std::exchange(installed().kept, false);
    installed().owner = state;
    installed().answer = std::move(answer);
    if (kept) {
        installed().answer();
    }
    return Subscription(state);
}

void ShowRequests::request() {
    if (!installed().answer) {
        installed().kept = true;
        return;
    }
    // A copy: the answer may replace itself.
    const Answer answer = installed().answer;
    answer();
}

}  // namespace quil
