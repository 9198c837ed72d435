/*
 * A timer and the token's cancel callback share one completer, and both handles stay in the
 * coroutine frame until the wait ends.
 */
#include "app/core/async/timing.h"

namespace quil {

QCoro::Task<void> sleep(Scheduler& scheduler, Duration delay, CancellationToken token) {
    token.throwIfCancelled();
    Completer<void> done;
    Timer timer = scheduler.singleShot(delay, [done]() mutable { done.complete(); });
    auto registration = token.onCancel([done]() mutable {
        done.fail(CancelledException(QStringLiteral("sleep cancelled")));
    });
    co_await done.future();
}

}  // namespace quil
