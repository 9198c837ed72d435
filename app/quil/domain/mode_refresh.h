#pragma once

#include "app/core/async/cancellation.h"
#include "app/core/async/shared_future.h"
#include "app/core/async/timing.h"
#include "app/core/error/app_error.h"

#include <qcoro/qcorotask.h>

namespace quil {

// What a cancelled refresh raises; the controller ends such a refresh quietly.
QUIL_DECLARE_ERROR_KIND(ModeRefreshCancelled, CancelledException)

// The cancellation of one subscription refresh, which the user can ask for from the home screen
// while the refresh waits on the network. Cancelling ends the pending `wait` at once and tells
// the fetch in flight through `cancellation()`, so the request is closed rather than left to
// finish in the background. Used on the app's event loop only.
class ModeRefresh {
public:
    ModeRefresh() = default;
    ModeRefresh(const ModeRefresh&) = delete;
    ModeRefresh& operator=(const ModeRefresh&) = delete;

    bool isCancelled() const { return m_cancelled.isCompleted(); }
    // Throws ModeRefreshCancelled once cancelled.
    void check() const;
    // The first call cancels; later calls do nothing.
    void cancel();
    // Handed to the sources' fetch: fires when this refresh is cancelled.
    CancellationToken cancellation() const { return m_source.token(); }
    // Completes when the refresh is cancelled.
    const SharedFuture<void>& cancelled() const { return m_cancelled.future(); }

    // The task's result, unless the refresh is cancelled before it ends. The task itself runs on
    // after a cancellation; what stops its work is the token the task was given.
    template <typename T>
    QCoro::Task<T> wait(QCoro::Task<T> task) const {
        check();
        auto running = SharedFuture<T>::fromTask(std::move(task));
        auto token = cancellation();
        if constexpr (std::is_void_v<T>) {
            try {
                co_await withCancellation(std::move(running), std::move(token));
            } catch (...) {
                check();
                throw;
            }
            check();
        } else {
            std::optional<T> result;
            try {
                result = co_await withCancellation(std::move(running), std::move(token));
            } catch (...) {
                check();
                throw;
            }
            check();
            co_return std::move(*result);
        }
    }

private:
    Completer<void> m_cancelled;
    CancellationSource m_source;
};

}  // namespace quil
