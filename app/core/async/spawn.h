#pragma once

#include "app/core/error/app_error.h"

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>

namespace quil {

// Receives every error that escapes a spawned task. Start-up installs the platform error handler
// here; until then the error is logged on the "app" logger.
using UncaughtErrorHandler = std::function<void(const ErrorPtr&)>;
UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler);
void reportUncaughtError(const ErrorPtr& error);

namespace detail {

// A coroutine nobody awaits: it starts at once and frees itself at its end.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { reportUncaughtError(ErrorPtr::current()); }
    };
};

template <typename T>
Detached runDetached(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportUncaughtError(ErrorPtr::current());
    }
}

}  // namespace detail

// Fire-and-forget: runs `task` to its end; an error escaping it is reported, never lost and
// never thrown into the event loop. The task must hold alive whatever it touches.
template <typename T>
void spawn(QCoro::Task<T> task) {
    detail::runDetached(std::move(task));
}

}  // namespace quil
