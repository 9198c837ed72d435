/*
 * Asks the launch-at-login facility whether the app starts with the desktop and keeps the answer
 * as the cell's value. The first build spawns initialize, which waits for the app info, makes the
 * first query, starts the periodic timer and settles the future behind ready; each tick then runs
 * updateStatus. Both coroutines hand their results to publish, which also stores them in m_current
 * for build to return.
 */
#include "app/features/auto_start/auto_start_notifier.h"

#include "app/core/app_info/app_info.h"
#include "app/core/async/spawn.h"
#include "app/core/container/container.h"
#include "app/core/logging/logger.h"
#include "app/features/auto_start/launch_at_login.h"

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("AutoStartNotifier"));
    return instance;
}

}  // namespace

AutoStartNotifier::~AutoStartNotifier() = default;

AsyncValue<bool> AutoStartNotifier::build(CellRef ref) {
    if (!m_started) {
        m_started = true;
        // A query that answers at once finishes inside the build; its answer is the built state.
        m_building = true;
        spawn(initialize(ref));
        m_building = false;
    }
    // Still loading if the query is waiting; a later build returns the last published value
    // instead of asking again.
    return m_current;
}

SharedFuture<bool> AutoStartNotifier::ready() {
    return m_ready.future();
}

QCoro::Task<void> AutoStartNotifier::initialize(CellRef ref) {
    // Keeps the notifier alive while the coroutine is suspended.
    auto self = shared_from_this();
    ErrorPtr failure;
    bool enabled = false;
    try {
        co_await ref.future(appInfoProvider);
        std::shared_ptr<LaunchAtLogin> facility = ref.read(launchAtLoginProvider);
        enabled = co_await facility->isEnabled();
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // Checked after the waits, for success and failure alike, because the notifier may have been
    // detached meanwhile.
    if (!isAttached()) {
        co_return;
    }
    if (failure) {
        publish(AsyncValue<bool>::error(failure));
        m_ready.fail(failure);
        co_return;
    }
    logger().info(QStringLiteral("auto start is [%1]").arg(enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled")));
    startTimer(ref);
    // The value goes out before the future completes, so whoever waits on ready finds the cell
    // already holding it.
    publish(AsyncValue<bool>::data(enabled));
    m_ready.complete(enabled);
}

void AutoStartNotifier::publish(AsyncValue<bool> next) {
    m_current = next;
    // During build the value leaves as build's own result, so setState is skipped.
    if (!m_building) {
        setState(std::move(next));
    }
}

void AutoStartNotifier::startTimer(CellRef ref) {
    // A repeated call replaces the timer and never leaves two running.
    m_timer.cancel();
    // A shared pointer here would let the timer, a member of the notifier, keep its own owner
    // alive.
    std::weak_ptr<AutoStartNotifier> weak = weak_from_this();
    // The timer goes with this object, which goes with the cell.
    m_timer = ref.scheduler().periodic(kRefreshInterval, [weak]() {
        if (auto self = weak.lock(); self && self->isAttached()) {
            spawn(self->updateStatus());
        }
    });
    ref.onDispose([weak]() {
        if (auto self = weak.lock()) {
            self->m_timer.cancel();
        }
    });
}

QCoro::Task<bool> AutoStartNotifier::updateStatus() {
    auto self = shared_from_this();
    logger().debug(QStringLiteral("update auto start status"));
    std::shared_ptr<LaunchAtLogin> facility = ref().read(launchAtLoginProvider);
    const bool enabled = co_await facility->isEnabled();
    // A detached notifier publishes nothing, but the caller still gets the answer.
    if (isAttached()) {
        publish(AsyncValue<bool>::data(enabled));
    }
    co_return enabled;
}

}  // namespace quil
