#pragma once

#include "app/core/async/shared_future.h"

#include <functional>

namespace quil {

// Runs jobs one after another in the order they were queued (a FIFO chain). A failing job fails
// only its own caller; the next job still runs. The queue may be destroyed while jobs are queued:
// each job keeps the chain link it needs.
class SerialQueue {
public:
    SerialQueue() { m_tail.complete(); }

    template <typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> job) {
        Completer<void> previous = m_tail;
        Completer<void> mine;
        m_tail = mine;
        return runAfter<T>(std::move(previous), std::move(mine), std::move(job));
    }

    // True while no job is queued or running.
    bool isIdle() const { return m_tail.isCompleted(); }

private:
    template <typename T>
    static QCoro::Task<T> runAfter(Completer<void> previous, Completer<void> mine,
                                   std::function<QCoro::Task<T>()> job) {
        co_await previous.future();
        struct Release {
            Completer<void> link;
            ~Release() { link.complete(); }
        } release{mine};
        co_return co_await job();
    }

    Completer<void> m_tail;
};

}  // namespace quil
