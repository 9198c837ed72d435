#pragma once

#include "app/core/async/shared_future.h"
#include "tests/support/fake_clock.h"

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace quil::test {

// Starts a task without waiting, so a test can advance a FakeClock while it runs.
template <typename T>
SharedFuture<T> startTask(QCoro::Task<T> task) {
    return SharedFuture<T>::fromTask(std::move(task));
}

// Spins the event loop until `future` is ready. Real work (sockets, threads) completes on its
// own; a wait beyond `guard` means the code under test hangs, and fails the test instead of CI.
template <typename T>
auto waitReady(const SharedFuture<T>& future,
               std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    if (!future.isReady()) {
        QEventLoop loop;
        future.then([&loop]() { loop.quit(); });
        QTimer::singleShot(guard, &loop, [&loop]() { loop.exit(1); });
        if (!future.isReady() && loop.exec() != 0) {
            throw StateError(QStringLiteral("task did not finish in time"));
        }
    }
    return future.result();
}

// Spins the event loop until `condition` holds, for work that ends on other threads (a server's
// handler noticing a cancel). Throws when it does not hold within `guard`.
template <typename Condition>
void waitUntil(Condition condition, std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
        if (condition()) {
            loop.quit();
        }
    });
    QTimer::singleShot(guard, &loop, [&loop]() { loop.exit(1); });
    poll.start(1);
    if (!condition() && loop.exec() != 0) {
        throw StateError(QStringLiteral("condition did not hold in time"));
    }
}

// Runs a task whose work is all posted to the event loop (a scripted or in-process native side)
// to its end without moving time or waiting for anything real; a task still waiting then throws.
template <typename T>
T settle(QCoro::Task<T> task) {
    auto future = startTask(std::move(task));
    FakeClock::drain();
    if (!future.isReady()) {
        throw StateError(QStringLiteral("task still waiting once the posted work ran"));
    }
    if constexpr (std::is_void_v<T>) {
        future.result();
    } else {
        return future.result();
    }
}

// Runs a task to its end on a nested event loop and gives its value (or throws its error).
template <typename T>
T runTask(QCoro::Task<T> task) {
    auto future = startTask(std::move(task));
    if constexpr (std::is_void_v<T>) {
        waitReady(future);
    } else {
        return waitReady(future);
    }
}

}  // namespace quil::test
