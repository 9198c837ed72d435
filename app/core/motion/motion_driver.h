#pragma once

#include "app/core/container/provider.h"
#include "app/core/time/clock.h"

#include <QAnimationDriver>

#include <memory>
#include <vector>

namespace quil {

class Motion;

// The frame source of the app's animations, on the injected Clock and Scheduler: while anything
// moves it ticks every frame interval on the Scheduler (less often while only slow cycles run:
// each wake-up of the event loop costs more than a small repaint), so over a FakeClock a test steps every
// animation exactly. It serves two kinds:
// - Motions (motion.h), the app's own animated values, which read their time from the Clock at
//   every frame and on every read, so a value is exact at any time, between frames too;
// - Qt's own animations on this thread (style animations, any QPropertyAnimation), once
//   `installForThread` made it their QAnimationDriver: their time follows the Clock, summed
//   frame by frame the way Qt does it, so it is not exact between frames. Product instruments
//   use Motions.
// Lives on the event loop's thread; Motions keep it alive through their shared_ptr.
class MotionDriver final : public QAnimationDriver {
    Q_OBJECT
public:
    static constexpr Duration kFrameInterval{16};

    // `clock` and `scheduler` must outlive the driver.
    MotionDriver(Clock& clock, Scheduler& scheduler, QObject* parent = nullptr);
    ~MotionDriver() override;

    // Makes this the QAnimationDriver of the calling thread; false (and nothing changes) when
    // another MotionDriver serves it. The driver leaves the thread when it goes.
    bool installForThread();
    bool installed() const { return m_installed; }

    Clock& clock() const { return m_clock; }
    Scheduler& scheduler() const { return m_scheduler; }
    MonoTime now() const { return m_clock.monotonicNow(); }
    // Whether frames are being scheduled (a Motion runs or Qt's animations asked for frames).
    bool ticking() const { return m_frames.isActive(); }
    // The time between frames while ticking: kFrameInterval, or longer while only slow cycles
    // run (Motion::setCycleFrameInterval).
    Duration tickInterval() const { return m_tickInterval; }

    // Qt's animation time: milliseconds of the Clock since Qt last started this driver.
    qint64 elapsed() const override;

protected:
    void start() override;
    void stop() override;

private:
    friend class Motion;
    void join(Motion* motion);
    void leave(Motion* motion);
    void updateTicking();
    void frame();

    Clock& m_clock;
    Scheduler& m_scheduler;
    MonoTime m_qtStartedAt{};
    Timer m_frames;
    Duration m_tickInterval = kFrameInterval;
    // The running Motions, in the order they started; each leaves before it is destroyed.
    std::vector<Motion*> m_running;
    bool m_installed = false;
};

// The app's driver: over the clock cell and the container's scheduler, installed for the event
// loop's thread when first read.
std::shared_ptr<MotionDriver> makeMotionDriver(CellRef ref);
inline const Provider<std::shared_ptr<MotionDriver>> motionDriverProvider{"motionDriverProvider",
                                                                          &makeMotionDriver};

}  // namespace quil
