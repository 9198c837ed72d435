/*
 * Registers callbacks on a state shared by a source and its tokens, and runs them when the source
 * cancels. A registration refers to its callback by id and holds the state weakly, so it may
 * outlive source and tokens. Nothing here locks, so all calls belong on one thread.
 */
#include "app/core/async/cancellation.h"

#include "app/core/error/app_error.h"

#include <algorithm>

namespace quil {

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& other) noexcept {
    if (this != &other) {
        // Drops the callback held so far before taking over the other's; the check above keeps a
        // self-move from unregistering its own.
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void CancellationToken::Registration::reset() {
    if (auto state = m_state.lock()) {
        // Ids start at 1, so the 0 of an empty registration matches no entry.
        std::erase_if(state->callbacks, [id = m_id](const auto& entry) { return entry.first == id; });
    }
    m_state.reset();
    m_id = 0;
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) {
        throw CancelledException(QStringLiteral("operation cancelled"));
    }
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) const {
    if (!m_state) {
        return {};
    }
    if (m_state->cancelled) {
        // Runs inside this call, so there is nothing left to unregister.
        callback();
        return {};
    }
    const auto id = m_state->nextId++;
    m_state->callbacks.emplace_back(id, std::move(callback));
    return Registration(m_state, id);
}

void CancellationSource::cancel() {
    if (m_state->cancelled) {
        return;
    }
    // Set before the callbacks run: one that calls cancel again returns at once, and one that
    // calls onCancel has its new callback run immediately.
    m_state->cancelled = true;
    // Looping over a moved-out list lets callbacks reset registrations without disturbing the
    // loop; such a reset no longer stops a callback still waiting in it.
    auto callbacks = std::move(m_state->callbacks);
    m_state->callbacks.clear();
    for (auto& [id, callback] : callbacks) {
        callback();
    }
}

}  // namespace quil
