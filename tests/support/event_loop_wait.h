#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace quil::test {

// Runs the event loop until `condition` holds, for real network progress that a FakeClock does
// not drive. Gives false when `guard` passes first: the code under test hangs.
inline bool spinUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    QDeadlineTimer deadline(guard);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // Sleeps in the loop until an event or a short slice passes; other threads move the state.
        QEventLoop slice;
        QTimer::singleShot(std::chrono::milliseconds(5), &slice, &QEventLoop::quit);
        slice.exec();
    }
    return true;
}

}  // namespace quil::test
