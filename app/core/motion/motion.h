#pragma once

#include "app/core/time/clock.h"

#include <QEasingCurve>
#include <QObject>

#include <memory>
#include <optional>

namespace quil {

class MotionDriver;

// An animated value from 0 to 1: the progress of a one-shot effect (a roll, a flash, a wave) or
// the phase of a cycling one (an orbit, a flow). A widget owns it (QObject parent) and repaints
// on `changed`; the painter reads `value`, which is exact at the Clock's present, between frames
// too: over a FakeClock, 230 ms into a 460 ms run from 0 it is exactly 0.5.
//
// At rest the value stays where it was put. A run moves it until it reaches its target
// (`runEnded(true)`) or is interrupted by `stop`, `setValue` or a newer run (`runEnded(false)`);
// every run ends exactly once. One-shot effects that must stop jump to their end with
// `setValue(1)` or are reset with `setValue(0)`; cycling ones `stop`, which freezes them where
// they stand, and `repeat` later goes on from there.
class Motion final : public QObject {
    Q_OBJECT
public:
    // `duration` is the time of a full run from 0 to 1 (and one cycle's period).
    Motion(std::shared_ptr<MotionDriver> driver, Duration duration, double value = 0.0,
           QObject* parent = nullptr);
    ~Motion() override;

    Duration duration() const { return m_duration; }
    // Applies to runs started later.
    void setDuration(Duration duration) { m_duration = duration; }

    double value() const;
    bool isAnimating() const { return m_run.has_value(); }
    bool isCycling() const { return m_run && m_run->cycle; }

    // Puts the value at `value` (clamped to 0..1) at once; a running run is interrupted.
    void setValue(double value);
    // Runs to 1, from `from` when given, else from where it stands, taking the duration's share
    // of the distance (a full duration from 0).
    void forward(std::optional<double> from = std::nullopt);
    // Runs to 0 the same way.
    void reverse(std::optional<double> from = std::nullopt);
    // Runs to `target` along `curve`, taking `length` when given, else the duration's share of
    // the distance. A run of no length puts the value there and ends within the call.
    void animateTo(double target, const QEasingCurve& curve = QEasingCurve(QEasingCurve::Linear),
                   std::optional<Duration> length = std::nullopt);
    // Cycles from where it stands: up to 1, wrapping to 0, one duration per cycle, until stopped.
    // Nothing changes while it already cycles.
    void repeat();
    // Freezes the value where it stands; the run is interrupted.
    void stop();

    // While it cycles, at most one frame every `interval`: a slow cycle moves too little between
    // the driver's frames to be worth a repaint, and the driver wakes only as often as its running
    // Motions need. Runs that do not cycle keep every frame unless paced below; a jump shows at
    // once, and so does a freeze when the last frame shown is older than it.
    void setCycleFrameInterval(Duration interval);
    Duration cycleFrameInterval() const { return m_cycleFrameInterval; }
    // The same for runs that do not cycle: a short effect that plays beside cycles of that pace
    // (a roll beside an orbit) then lands its frames on their ticks, and the driver keeps one
    // pace instead of waking at every 16 ms frame while it lasts. The end still shows on time.
    void setRunFrameInterval(Duration interval);
    Duration runFrameInterval() const { return m_runFrameInterval; }

Q_SIGNALS:
    // The value moved: every frame of a run, and at each jump.
    void changed();
    // A run ended: `completed` when it reached its target, false when interrupted.
    void runEnded(bool completed);

private:
    friend class MotionDriver;

    struct Run {
        MonoTime start;
        double from = 0.0;
        double to = 1.0;
        Duration length{0};
        QEasingCurve curve;
        bool cycle = false;
    };

    double valueAt(MonoTime now) const;
    // The spacing of the run's frames, and so how often the driver must tick for it: the run's
    // interval, at least the driver's frame.
    Duration frameInterval() const;
    bool throttled() const;
    void begin(Run run);
    // Leaves the run (if any) with the value at `value`; says whether one was running.
    bool endRun(double value);
    void complete();
    void onFrame(MonoTime now);

    std::shared_ptr<MotionDriver> m_driver;
    Duration m_duration;
    double m_value;
    std::optional<Run> m_run;
    Timer m_end;
    Duration m_cycleFrameInterval{0};
    Duration m_runFrameInterval{0};
    // When the latest frame of the run was shown (its start until the first).
    MonoTime m_lastFrame{};
};

}  // namespace quil
