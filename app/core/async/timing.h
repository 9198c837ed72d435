#pragma once

#include "app/core/async/cancellation.h"
#include "app/core/async/shared_future.h"
#include "app/core/async/spawn.h"
#include "app/core/time/clock.h"

#include <QString>

namespace quil {

// Completes after `delay` on `scheduler`; throws CancelledException when `token` fires first.
QCoro::Task<void> sleep(Scheduler& scheduler, Duration delay, CancellationToken token = {});

// Awaits `future`, giving up with CancelledException when `token` fires first. The work behind
// the future goes on; only this wait ends.
template <typename T>
QCoro::Task<T> withCancellation(SharedFuture<T> future, CancellationToken token) {
    Completer<T> race;
    forwardOutcome(future, race);
    auto registration = token.onCancel(
        [race]() mutable { race.fail(CancelledException(QStringLiteral("operation cancelled"))); });
    co_return co_await race.future();
}

// Awaits `future` for at most `limit`, then throws TimeoutException whose message names `what`.
// The work behind the future is not cancelled by the time-out.
template <typename T>
QCoro::Task<T> withTimeout(SharedFuture<T> future, Duration limit, Scheduler& scheduler,
                           QString what = {}) {
    Completer<T> race;
    forwardOutcome(future, race);
    Timer timer = scheduler.singleShot(limit, [race, what, limit]() mutable {
        race.fail(TimeoutException(
            (what.isEmpty() ? QStringLiteral("operation") : what) +
            QStringLiteral(" timed out after %1 ms").arg(static_cast<qint64>(limit.count()))));
    });
    co_return co_await race.future();
}

template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, Duration limit, Scheduler& scheduler,
                           QString what = {}) {
    return withTimeout(SharedFuture<T>::fromTask(std::move(task)), limit, scheduler, std::move(what));
}

}  // namespace quil
