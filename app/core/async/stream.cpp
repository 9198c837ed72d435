/*
 * Ends a listening at most once, whether by cancel, destruction or assignment of another
 * subscription.
 */
#include "app/core/async/stream.h"

namespace quil {

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void Subscription::cancel() {
    if (!m_state) {
        return;
    }
    // Taken out first, so a canceller that reaches this object again finds it empty.
    auto state = std::move(m_state);
    if (!state->active) {
        return;
    }
    // Cleared before the canceller runs, so events the producer still sends meanwhile are dropped.
    state->active = false;
    if (auto cancel = std::move(state->cancel)) {
        state->cancel = nullptr;
        cancel();
    }
}

}  // namespace quil
