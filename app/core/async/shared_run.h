#pragma once

#include "app/core/async/shared_future.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace quil {

// One run of an operation shared by every caller that arrives while it is pending; the first
// caller after its end starts a new run. Used on the app's event loop only.
template <typename T>
class SharedRun {
public:
    // Joins the pending run, or starts `start()` as a new one.
    template <typename Start>
    SharedFuture<T> join(Start start) {
        if (m_pending && !m_pending->isReady()) {
            return *m_pending;
        }
        auto future = SharedFuture<T>::fromTask(start());
        m_pending = future;
        return future;
    }

    bool isPending() const { return m_pending && !m_pending->isReady(); }

private:
    // A finished run left here counts as no run; it only keeps its outcome alive a little longer.
    std::optional<SharedFuture<T>> m_pending;
};

}  // namespace quil
