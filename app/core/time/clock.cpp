/*
 * Reads time from the standard clocks and runs callbacks from Qt timers, each tied to a move-only
 * handle. The handle owns the shared state and the timer's slot sees it only weakly, so dropping
 * the handle is enough to silence the callback.
 */
#include "app/core/time/clock.h"

#include <QPointer>
#include <QTimer>

namespace quil {

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void Timer::cancel() {
    if (!m_state) {
        return;
    }
    // Empties the handle before `stop` runs, so a second cancel returns at the null check.
    auto state = std::move(m_state);
    if (state->active) {
        state->active = false;
        if (state->stop) {
            auto stop = std::move(state->stop);
            stop();
        }
    }
}

WallTime SystemClock::now() const {
    return std::chrono::system_clock::now();
}

MonoTime SystemClock::monotonicNow() const {
    return std::chrono::steady_clock::now();
}

namespace {

Timer startQtTimer(Duration interval, bool repeat, std::function<void()> callback) {
    auto state = std::make_shared<Timer::State>();
    QPointer<QTimer> timer = new QTimer();
    timer->setSingleShot(!repeat);
    timer->setTimerType(Qt::PreciseTimer);
    std::weak_ptr<Timer::State> weak = state;
    QObject::connect(timer, &QTimer::timeout, timer, [weak, repeat, callback = std::move(callback),
                                                      timer]() {
        auto live = weak.lock();
        if (!live || !live->active) {
            return;
        }
        if (!repeat) {
            // The state is settled before the callback, which then sees an inactive timer and may
            // cancel or replace its own handle. deleteLater is used because the timer is still
            // emitting its signal.
            live->active = false;
            live->stop = nullptr;
            timer->deleteLater();
        }
        callback();
    });
    state->stop = [timer]() {
        if (timer) {
            timer->stop();
            timer->deleteLater();
        }
    };
    // A negative interval counts as zero: -5 ms fires as soon as the event loop gets to it.
    timer->start(static_cast<int>(std::max<Duration::rep>(interval.count(), 0)));
    return Timer(std::move(state));
}

}  // namespace

Timer SystemClock::singleShot(Duration delay, std::function<void()> callback) {
    return startQtTimer(delay, false, std::move(callback));
}

Timer SystemClock::periodic(Duration interval, std::function<void()> callback) {
    return startQtTimer(interval, true, std::move(callback));
}

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

}  // namespace quil
