#pragma once

#include "app/core/time/clock.h"

#include <cstdint>
#include <map>
#include <memory>

namespace quil::test {

// A clock and scheduler that only moves when a test advances it. Timers fire in due order, each
// at its own due time, and posted event-loop work runs after each firing, so coroutines that a
// timer resumes can schedule further timers within the same advance.
class FakeClock final : public Clock, public Scheduler {
public:
    explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'800'000'000)));
    ~FakeClock() override;

    WallTime now() const override { return m_wall; }
    MonoTime monotonicNow() const override { return m_mono; }
    Timer singleShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration interval, std::function<void()> callback) override;

    // Moves time forward by `step`, firing every timer that falls due on the way.
    void advance(Duration step);
    // Moves the wall clock alone (a user changing the system time); timers don't notice.
    void setWallTime(WallTime time) { m_wall = time; }
    // Runs the event loop's posted work without moving time.
    static void drain();

    std::size_t pendingTimers() const;

private:
    struct Entry {
        std::shared_ptr<Timer::State> state;
        std::function<void()> callback;
        Duration interval{0};
        bool repeat = false;
    };

    Timer add(Duration delay, Duration interval, bool repeat, std::function<void()> callback);

    WallTime m_wall;
    MonoTime m_mono;
    std::uint64_t m_sequence = 0;
    // Ordered by (due time, insertion order) so timers due together fire in the order they were set.
    std::map<std::pair<MonoTime, std::uint64_t>, Entry> m_timers;
};

}  // namespace quil::test
