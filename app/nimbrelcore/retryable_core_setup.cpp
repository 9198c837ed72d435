/*
 * Shares one running or succeeded attempt among its callers, and drops a failed one before its
 * waiters resume.
 */
#include "app/nimbrelcore/retryable_core_setup.h"

#include "app/core/async/spawn.h"

namespace quil {

RetryableCoreSetup::RetryableCoreSetup() : m_state(std::make_shared<State>()) {}

SharedFuture<QString> RetryableCoreSetup::run(SetupTask task) {
    if (m_state->shared) {
        return *m_state->shared;
    }
    Completer<QString> result;
    m_state->shared = result.future();
    spawn(drive(m_state, std::move(task), result));
    // Taken from the completer, not from m_state: the coroutine starts eagerly, so a task that
    // fails without suspending has already emptied the shared slot by now.
    return result.future();
}

QCoro::Task<void> RetryableCoreSetup::drive(std::shared_ptr<State> state, SetupTask task,
                                            Completer<QString> result) {
    std::optional<QString> text;
    ErrorPtr error;
    try {
        text = co_await task();
    } catch (...) {
        error = ErrorPtr::current();
    }
    // An error short-circuits this test, so `text` is dereferenced only when the task returned a
    // value.
    const bool failed = error || !text->isEmpty();
    // Forgotten before the waiters resume, so a caller that retries at once starts afresh.
    if (failed && state->shared && state->shared->state() == result.future().state()) {
        state->shared.reset();
    }
    if (error) {
        result.fail(error);
    } else {
        result.complete(*text);
    }
}

}  // namespace quil
