/*
 * Simulates time with a map of timers ordered by due time: advance() takes them out one by one,
 * moves both clocks to the due time and runs the callback. A Timer handle shares its state with
 * its map entry, and the state's `stop` erases that entry by key, so `stop` has to be renewed
 * whenever the key changes.
 */
#include "tests/support/fake_clock.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace quil::test {

FakeClock::FakeClock(WallTime start) : m_wall(start), m_mono(MonoTime(std::chrono::hours(1000))) {}

FakeClock::~FakeClock() {
    // A Timer handle can outlive the clock; clearing `stop` keeps it from reaching into a
    // destroyed map.
    for (auto& [key, entry] : m_timers) {
        entry.state->active = false;
        entry.state->stop = nullptr;
    }
}

Timer FakeClock::add(Duration delay, Duration interval, bool repeat, std::function<void()> callback) {
    auto state = std::make_shared<Timer::State>();
    // A negative delay counts as due now, and the sequence number keeps keys unique when due times
    // are equal.
    const auto key = std::make_pair(m_mono + std::max(delay, Duration(0)), m_sequence++);
    state->stop = [this, key]() { m_timers.erase(key); };
    m_timers.emplace(key, Entry{state, std::move(callback), interval, repeat});
    return Timer(std::move(state));
}

Timer FakeClock::singleShot(Duration delay, std::function<void()> callback) {
    return add(delay, Duration(0), false, std::move(callback));
}

Timer FakeClock::periodic(Duration interval, std::function<void()> callback) {
    // At least one tick, since a zero interval would stay due and advance() would never end.
    return add(interval, std::max(interval, Duration(1)), true, std::move(callback));
}

void FakeClock::drain() {
    if (QCoreApplication::instance() == nullptr) {
        return;
    }
    // Posted work can post more work; a few rounds settle chains of resumed coroutines.
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

void FakeClock::advance(Duration step) {
    const MonoTime end = m_mono + step;
    drain();
    while (!m_timers.empty() && m_timers.begin()->first.first <= end) {
        auto node = m_timers.extract(m_timers.begin());
        Entry entry = std::move(node.mapped());
        const MonoTime due = node.key().first;
        m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(due - m_mono);
        m_mono = due;
        if (!entry.state->active) {
            continue;
        }
        // Re-added under its new key before the callback runs, so the callback can cancel it. With
        // an interval of 10 s, advancing 25 s fires at 10 and 20 and leaves the timer due at 30.
        if (entry.repeat) {
            const auto key = std::make_pair(due + entry.interval, m_sequence++);
            entry.state->stop = [this, key]() { m_timers.erase(key); };
            auto callback = entry.callback;
            m_timers.emplace(key, std::move(entry));
            callback();
        } else {
            entry.state->active = false;
            entry.state->stop = nullptr;
            entry.callback();
        }
        drain();
    }
    m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(end - m_mono);
    m_mono = end;
    drain();
}

std::size_t FakeClock::pendingTimers() const {
    std::size_t count = 0;
    for (const auto& [key, entry] : m_timers) {
        count += entry.state->active ? 1 : 0;
    }
    return count;
}

}  // namespace quil::test
