/*
 * Feeds frames from one periodic timer to the running Motions and, when Qt has started this
 * driver, to Qt's animations. `updateTicking` decides whether the timer runs and how fast, and is
 * called after each change in who needs frames or how often. `frame` then hands every tick on.
 */
#include "app/core/motion/motion_driver.h"

#include "app/core/logging/logger.h"
#include "app/core/motion/motion.h"
#include "app/core/time/clock_provider.h"

#include <algorithm>

namespace quil {

namespace {

const Logger& logger() {
    return Logger::get(QStringLiteral("MotionDriver"));
}

// Qt keeps one animation driver per thread; so do we.
thread_local MotionDriver* t_installed = nullptr;

}  // namespace

MotionDriver::MotionDriver(Clock& clock, Scheduler& scheduler, QObject* parent)
    : QAnimationDriver(parent), m_clock(clock), m_scheduler(scheduler) {}

MotionDriver::~MotionDriver() {
    // The timer's callback captures `this`.
    m_frames.cancel();
    if (m_installed) {
        uninstall();
        // Lets a later driver serve the thread. The variable is per thread, so destruction belongs
        // on the thread that installed this driver.
        t_installed = nullptr;
    }
}

bool MotionDriver::installForThread() {
    if (m_installed) {
        return true;
    }
    if (t_installed != nullptr) {
        logger().debug(QStringLiteral("another motion driver already serves this thread"));
        return false;
    }
    install();
    t_installed = this;
    m_installed = true;
    return true;
}

qint64 MotionDriver::elapsed() const {
    if (!isRunning()) {
        return 0;
    }
    return std::chrono::duration_cast<Duration>(now() - m_qtStartedAt).count();
}

void MotionDriver::start() {
    // Set before the base call, so `elapsed` counts from here as soon as `isRunning` turns true.
    m_qtStartedAt = now();
    QAnimationDriver::start();
    updateTicking();
}

void MotionDriver::stop() {
    QAnimationDriver::stop();
    // Comes after the base call because it reads `isRunning`.
    updateTicking();
}

void MotionDriver::join(Motion* motion) {
    // A Motion listed twice would get two frames per tick.
    if (std::find(m_running.begin(), m_running.end(), motion) == m_running.end()) {
        m_running.push_back(motion);
    }
    updateTicking();
}

void MotionDriver::leave(Motion* motion) {
    // Harmless for a Motion not listed, as when one is destroyed at rest.
    std::erase(m_running, motion);
    updateTicking();
}

void MotionDriver::updateTicking() {
    if (!isRunning() && m_running.empty()) {
        m_frames.cancel();
        return;
    }
    // The maximum is only a starting point for the minimum: cycles wanting 100 and 40 ms give 40,
    // and Qt's animations bring it to 16.
    Duration wanted = isRunning() ? kFrameInterval : Duration::max();
    for (const Motion* motion : m_running) {
        wanted = std::min(wanted, motion->frameInterval());
    }
    // Restarting at an unchanged pace would put off the next frame whenever a Motion joins or
    // leaves.
    if (m_frames.isActive() && wanted == m_tickInterval) {
        return;
    }
    // A new pace starts from now.
    m_frames.cancel();
    m_tickInterval = wanted;
    m_frames = m_scheduler.periodic(m_tickInterval, [this]() { frame(); });
}

void MotionDriver::frame() {
    if (isRunning()) {
        advance();
    }
    // A frame's listeners may stop, start or destroy other Motions: each is looked up again.
    const std::vector<Motion*> running = m_running;
    // One time for the whole tick keeps its Motions in step.
    const MonoTime at = now();
    for (Motion* motion : running) {
        // Only the pointer is compared, so a Motion destroyed during this tick is skipped without
        // being touched.
        if (std::find(m_running.begin(), m_running.end(), motion) != m_running.end()) {
            motion->onFrame(at);
        }
    }
}

std::shared_ptr<MotionDriver> makeMotionDriver(CellRef ref) {
    auto driver = std::make_shared<MotionDriver>(*ref.read(clockProvider), ref.scheduler());
    // The result can be ignored: Motions get their frames through `join` even if another driver
    // serves Qt here.
    driver->installForThread();
    return driver;
}

}  // namespace quil
