/*
 * Keeps one process-wide handler for errors that escape tasks and passes each reported error to
 * it, or to the log while none is set. A mutex guards the handler, so it may be replaced and used
 * from different threads.
 */
#include "app/core/async/spawn.h"

#include "app/core/logging/logger.h"

#include <mutex>

namespace quil {

namespace {

std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

UncaughtErrorHandler& handlerSlot() {
    // A function-local static is built on first use, so it is ready even during static
    // initialisation elsewhere.
    static UncaughtErrorHandler handler;
    return handler;
}

}  // namespace

UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler) {
    std::lock_guard lock(handlerMutex());
    // Hands back the previous handler, so a caller can restore it later.
    return std::exchange(handlerSlot(), std::move(handler));
}

void reportUncaughtError(const ErrorPtr& error) {
    UncaughtErrorHandler handler;
    {
        std::lock_guard lock(handlerMutex());
        // Copied under the lock but called after its release, so a handler may itself call
        // setUncaughtErrorHandler without deadlock.
        handler = handlerSlot();
    }
    try {
        if (handler) {
            handler(error);
            return;
        }
        Logger::get(QStringLiteral("app")).error(QStringLiteral("unhandled error in a task"), error,
                                                 error ? error->trace() : StackTrace{});
    } catch (...) {
        // The handler of last resort must not throw into the event loop.
    }
}

}  // namespace quil
