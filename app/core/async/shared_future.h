#pragma once

#include "app/core/async/main_thread.h"
#include "app/core/error/app_error.h"
#include "app/core/utils/result.h"

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace quil {

namespace detail {
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
}

// A result that many can await: one pending run, shared by every waiter. Waiters always resume
// on the app's event loop, never inside the call that completes the future, so completing from
// another thread or from deep inside a callback is safe.
template <typename T>
class SharedFuture {
public:
    using Value = detail::Stored<T>;

    struct State : std::enable_shared_from_this<State> {
        std::mutex mutex;
        std::optional<std::variant<Value, ErrorPtr>> outcome;
        std::vector<std::function<void()>> waiters;

        // First completion wins; later ones are ignored and reported as false.
        bool settle(std::variant<Value, ErrorPtr> result) {
            std::vector<std::function<void()>> ready;
            {
                std::lock_guard lock(mutex);
                if (outcome) {
                    return false;
                }
                outcome = std::move(result);
                ready.swap(waiters);
            }
            // Each posted waiter holds the state, so the outcome outlives every other owner until
            // all waiters have seen it.
            auto self = this->shared_from_this();
            for (auto& waiter : ready) {
                postToMainThread([self, waiter = std::move(waiter)]() { waiter(); });
            }
            return true;
        }

        void whenReady(std::function<void()> waiter) {
            {
                std::lock_guard lock(mutex);
                if (!outcome) {
                    waiters.push_back(std::move(waiter));
                    return;
                }
            }
            postToMainThread(std::move(waiter));
        }
    };

    SharedFuture() : m_state(std::make_shared<State>()) {}
    explicit SharedFuture(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    // A future that is complete from the start.
    static SharedFuture completed(Value value = Value{}) {
        SharedFuture future;
        future.m_state->settle(std::move(value));
        return future;
    }

    // Runs `task` to its end and shares its outcome.
    static SharedFuture fromTask(QCoro::Task<T> task) {
        SharedFuture future;
        drive(std::move(task), future.m_state);
        return future;
    }

    bool isReady() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->outcome.has_value();
    }
    bool hasError() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->outcome && std::holds_alternative<ErrorPtr>(*m_state->outcome);
    }

    // Calls `callback` on the event loop once the future is ready.
    void then(std::function<void()> callback) const { m_state->whenReady(std::move(callback)); }

    // The outcome of a ready future: the value, or the error rethrown.
    Value result() const {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->outcome) {
            throw StateError(QStringLiteral("future is not complete"));
        }
        if (auto* error = std::get_if<ErrorPtr>(&*m_state->outcome)) {
            error->rethrow();
        }
        return std::get<Value>(*m_state->outcome);
    }

    auto operator co_await() const {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const {
                std::lock_guard lock(state->mutex);
                return state->outcome.has_value();
            }
            void await_suspend(std::coroutine_handle<> handle) {
                state->whenReady([handle]() { handle.resume(); });
            }
            T await_resume() const {
                std::lock_guard lock(state->mutex);
                if (auto* error = std::get_if<ErrorPtr>(&*state->outcome)) {
                    error->rethrow();
                }
                if constexpr (!std::is_void_v<T>) {
                    return std::get<Value>(*state->outcome);
                }
            }
        };
        return Awaiter{m_state};
    }

    // Awaitable as a task, for APIs that take QCoro::Task.
    QCoro::Task<T> task() const {
        auto copy = *this;
        co_return co_await copy;
    }

    const std::shared_ptr<State>& state() const { return m_state; }

private:
    static QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State> state) {
        std::variant<Value, ErrorPtr> outcome{ErrorPtr{}};
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                outcome = Unit{};
            } else {
                outcome = co_await std::move(task);
            }
        } catch (...) {
            outcome = ErrorPtr::current();
        }
        state->settle(std::move(outcome));
    }

    std::shared_ptr<State> m_state;
};

// The writing end of a SharedFuture, like a promise. Completing twice keeps the first outcome.
template <typename T>
class Completer {
public:
    using Value = detail::Stored<T>;

    Completer() = default;

    bool complete(Value value) { return m_future.state()->settle(std::move(value)); }
    bool complete()
        requires std::is_same_v<Value, Unit>
    {
        return complete(Unit{});
    }
    bool fail(ErrorPtr error) { return m_future.state()->settle(std::move(error)); }
    template <typename E>
        requires std::is_base_of_v<AppError, E>
    bool fail(E error) {
        return fail(ErrorPtr::make(std::move(error)));
    }

    bool isCompleted() const { return m_future.isReady(); }
    const SharedFuture<T>& future() const { return m_future; }

private:
    SharedFuture<T> m_future;
};

// Passes the outcome of `from` on to `to` once it is ready. Holds `from` only weakly, so a
// future that never completes is not kept alive by the waiting it feeds.
template <typename T>
void forwardOutcome(const SharedFuture<T>& from, Completer<T> to) {
    using State = typename SharedFuture<T>::State;
    std::weak_ptr<State> weak = from.state();
    from.then([weak, to]() mutable {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        std::optional<std::variant<typename SharedFuture<T>::Value, ErrorPtr>> outcome;
        {
            std::lock_guard lock(state->mutex);
            outcome = state->outcome;
        }
        if (outcome) {
            to.future().state()->settle(std::move(*outcome));
        }
    });
}

}  // namespace quil
