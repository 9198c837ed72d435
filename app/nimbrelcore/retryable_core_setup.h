#pragma once

#include "app/core/async/shared_future.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

// Runs the foreground core's start at most once at a time and keeps the first success for the
// rest of the process; a failed attempt (a non-empty text or an error) is forgotten, so the next
// caller tries again. Concurrent callers share one attempt and see the same outcome.
class RetryableCoreSetup {
public:
    using SetupTask = std::function<QCoro::Task<QString>()>;

    RetryableCoreSetup();

    // The shared result if one exists (running or succeeded); otherwise starts `task`.
    SharedFuture<QString> run(SetupTask task);

private:
    struct State {
        std::optional<SharedFuture<QString>> shared;
    };
    static QCoro::Task<void> drive(std::shared_ptr<State> state, SetupTask task,
                                   Completer<QString> result);

    std::shared_ptr<State> m_state;
};

}  // namespace quil
