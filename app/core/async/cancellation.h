#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace quil {

// A read-only view of a cancellation request. Callbacks run once, on the thread that cancels
// (the app's event loop), in the order they were registered. A default token never cancels.
class CancellationToken {
public:
    struct State {
        bool cancelled = false;
        std::uint64_t nextId = 1;
        std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    };

    // Keeps a callback registered; destroying it unregisters the callback.
    class Registration {
    public:
        Registration() = default;
        Registration(std::weak_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
        Registration(Registration&& other) noexcept { *this = std::move(other); }
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset();

    private:
        std::weak_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    CancellationToken() = default;
    explicit CancellationToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    bool isCancelled() const { return m_state && m_state->cancelled; }
    // Throws CancelledException when cancellation was requested.
    void throwIfCancelled() const;
    // Runs `callback` on cancellation, at once when already cancelled.
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

private:
    std::shared_ptr<State> m_state;
};

// The owner's side: hands out tokens and cancels them all at once.
class CancellationSource {
public:
    CancellationSource() : m_state(std::make_shared<CancellationToken::State>()) {}
    CancellationToken token() const { return CancellationToken(m_state); }
    void cancel();
    bool isCancelled() const { return m_state->cancelled; }

private:
    std::shared_ptr<CancellationToken::State> m_state;
};

}  // namespace quil
