#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quil {

using Duration = std::chrono::milliseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Wall-clock and monotonic time. Throttles and deadlines use `monotonicNow`, which never jumps.
class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    virtual MonoTime monotonicNow() const = 0;
};

// A timer started by a Scheduler. Destroying or cancelling it stops it; a fired single-shot timer
// is no longer active. Move-only, so exactly one owner decides when the timer goes away.
class Timer {
public:
    struct State {
        bool active = true;
        std::function<void()> stop;
    };

    Timer() = default;
    explicit Timer(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void cancel();
    bool isActive() const { return m_state && m_state->active; }

private:
    std::shared_ptr<State> m_state;
};

// Starts callbacks later on the app's event loop. Injected everywhere time passes, so tests drive
// it with FakeClock instead of waiting.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual Timer singleShot(Duration delay, std::function<void()> callback) = 0;
    virtual Timer periodic(Duration interval, std::function<void()> callback) = 0;
};

// The real clock and scheduler, backed by the system clocks and Qt timers on the calling thread.
class SystemClock final : public Clock, public Scheduler {
public:
    WallTime now() const override;
    MonoTime monotonicNow() const override;
    Timer singleShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration interval, std::function<void()> callback) override;

    // The process-wide instance used where nothing else was injected.
    static SystemClock& instance();
};

}  // namespace quil
