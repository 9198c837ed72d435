/*
 * Works out an animated value from the clock instead of stepping it: a run stores its start, ends,
 * length and curve, and each read derives the place from the time elapsed. Frames only announce
 * that the value moved. `begin` sets up every run and `endRun` takes it down, leaving the resting
 * place in `m_value`. A run to a target is finished by its own timer, not by a frame. Signals go
 * out after the state has changed, so listeners read the new one.
 */
#include "app/core/motion/motion.h"

#include "app/core/motion/motion_driver.h"

#include <algorithm>
#include <cmath>

namespace quil {

namespace {

double clampUnit(double value) {
    return std::clamp(value, 0.0, 1.0);
}

double millis(std::chrono::steady_clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

}  // namespace

Motion::Motion(std::shared_ptr<MotionDriver> driver, Duration duration, double value, QObject* parent)
    : QObject(parent), m_driver(std::move(driver)), m_duration(duration), m_value(clampUnit(value)) {}

Motion::~Motion() {
    // The timer's callback and the driver's list both hold a raw pointer to this object, so both
    // must let go before it dies.
    m_end.cancel();
    m_driver->leave(this);
}

double Motion::value() const {
    return valueAt(m_driver->now());
}

double Motion::valueAt(MonoTime now) const {
    if (!m_run) {
        return m_value;
    }
    const double elapsed = std::max(0.0, millis(now - m_run->start));
    const double length = static_cast<double>(m_run->length.count());
    if (m_run->cycle) {
        // Dropping the whole part wraps the phase: from 0.25 with a 1000 ms period, 2500 ms gives
        // 2.75, which reads 0.75. A cycle begun at 1 reads 0 at once.
        const double phase = m_run->from + elapsed / length;
        return phase - std::floor(phase);
    }
    // The cap holds the target if the end timer fires late.
    const double t = std::min(1.0, elapsed / length);
    return m_run->from + (m_run->to - m_run->from) * m_run->curve.valueForProgress(t);
}

void Motion::setValue(double value) {
    // Read first, since `endRun` discards the run this value comes from.
    const double before = this->value();
    const bool interrupted = endRun(clampUnit(value));
    if (m_value != before) {
        Q_EMIT changed();
    }
    if (interrupted) {
        Q_EMIT runEnded(false);
    }
}

void Motion::forward(std::optional<double> from) {
    if (from) {
        setValue(*from);
    }
    animateTo(1.0);
}

void Motion::reverse(std::optional<double> from) {
    if (from) {
        setValue(*from);
    }
    animateTo(0.0);
}

void Motion::animateTo(double target, const QEasingCurve& curve, std::optional<Duration> length) {
    target = clampUnit(target);
    const double from = value();
    // With a 400 ms duration, going from 0.75 to 1 takes 100 ms. A distance small enough to round
    // to 0 ms becomes a jump below.
    const Duration span = length.value_or(Duration(std::llround(
        static_cast<double>(m_duration.count()) * std::abs(target - from))));
    if (span <= Duration(0) || target == from) {
        // A target already reached ends here even when a length was given. The older run is
        // reported as interrupted before this one is reported as completed.
        const bool interrupted = endRun(target);
        if (from != target) {
            Q_EMIT changed();
        }
        if (interrupted) {
            Q_EMIT runEnded(false);
        }
        Q_EMIT runEnded(true);
        return;
    }
    begin(Run{.start = m_driver->now(), .from = from, .to = target, .length = span, .curve = curve});
}

void Motion::repeat() {
    if (isCycling()) {
        return;
    }
    // The phase is divided by the length, so a cycle needs a positive one; without it, a run in
    // progress simply goes on.
    if (m_duration <= Duration(0)) {
        return;
    }
    begin(Run{.start = m_driver->now(), .from = value(), .length = m_duration, .cycle = true});
}

void Motion::stop() {
    // A throttled run may have moved since its last frame: the place it froze at shows.
    const bool unseen = throttled() && m_driver->now() != m_lastFrame;
    // `unseen` has to be worked out before this call, because `throttled` looks at the run that
    // `endRun` drops.
    if (endRun(value())) {
        if (unseen) {
            Q_EMIT changed();
        }
        Q_EMIT runEnded(false);
    }
}

void Motion::setCycleFrameInterval(Duration interval) {
    m_cycleFrameInterval = interval;
    // At rest there is nothing to re-pace; the next run brings the new interval when it joins the
    // driver.
    if (m_run) {
        m_driver->updateTicking();
    }
}

void Motion::setRunFrameInterval(Duration interval) {
    m_runFrameInterval = interval;
    if (m_run) {
        m_driver->updateTicking();
    }
}

bool Motion::throttled() const {
    return frameInterval() > MotionDriver::kFrameInterval;
}

Duration Motion::frameInterval() const {
    if (!m_run) {
        return MotionDriver::kFrameInterval;
    }
    // The intervals start at 0, which this raises to the driver's 16 ms.
    return std::max(m_run->cycle ? m_cycleFrameInterval : m_runFrameInterval, MotionDriver::kFrameInterval);
}

// For a 50 ms interval the limit is 42 ms, so a tick 48 ms after the last frame is shown instead
// of waiting for the one at 64.
void Motion::onFrame(MonoTime now) {
    // A faster Motion's ticks may come between this one's frames; half a tick of slack keeps a
    // frame from slipping to the tick after the one it was due at.
    if (throttled() && now - m_lastFrame < frameInterval() - MotionDriver::kFrameInterval / 2) {
        return;
    }
    m_lastFrame = now;
    Q_EMIT changed();
}

void Motion::begin(Run run) {
    // Cancels the old run's timer, which would otherwise complete the new run early.
    const bool interrupted = endRun(value());
    const Duration length = run.length;
    const bool cycle = run.cycle;
    m_run = std::move(run);
    m_lastFrame = m_run->start;
    // The timer ends the run on time however sparse its frames are; a cycle has no end to wait
    // for.
    if (!cycle) {
        m_end = m_driver->scheduler().singleShot(length, [this]() { complete(); });
    }
    m_driver->join(this);
    // Reported once the new run is in place, so a listener already finds it animating.
    if (interrupted) {
        Q_EMIT runEnded(false);
    }
}

bool Motion::endRun(double value) {
    const bool running = m_run.has_value();
    m_end.cancel();
    m_run.reset();
    m_value = value;
    if (running) {
        m_driver->leave(this);
    }
    return running;
}

void Motion::complete() {
    // Uses the target itself, not the curve's last result, so the value rests exactly there.
    const double target = m_run ? m_run->to : m_value;
    endRun(target);
    Q_EMIT changed();
    Q_EMIT runEnded(true);
}

}  // namespace quil
