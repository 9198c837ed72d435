/*
 * Turns application events into journal records and moves them to the uploader in batches. Each
 * record passes the rate limits, waits for the version text and is appended. A flush then sends
 * what is pending, started by the periodic timer, by a short timer after an event or by a resume.
 * Callers must run start() after create(), and dispose() ends new work while running coroutines
 * finish on their own shared pointer.
 */
#include "app/core/events/app_log_service.h"

#include "app/core/async/spawn.h"
#include "app/core/async/timing.h"
#include "app/core/events/app_log.h"

namespace quil {

namespace {

const QString kUnknownVersion = QStringLiteral("0.0.0+0");

// A lookup that throws or exceeds the time limit yields the placeholder version, so a record is
// still stored without it.
QCoro::Task<QString> lookupVersion(AppLogService::VersionLookup lookup, Scheduler& scheduler) {
    try {
        co_return co_await withTimeout(lookup(), AppLogService::kVersionLimit, scheduler, QStringLiteral("version lookup"));
    } catch (...) {
        co_return kUnknownVersion;
    }
}

}  // namespace

std::shared_ptr<AppLogService> AppLogService::create(std::shared_ptr<AppLogJournal> journal, Dependencies deps) {
    return std::shared_ptr<AppLogService>(new AppLogService(std::move(journal), std::move(deps)));
}

AppLogService::AppLogService(std::shared_ptr<AppLogJournal> journal, Dependencies deps)
    : m_journal(std::move(journal)), m_deps(std::move(deps)), m_windowStart(m_deps.clock.monotonicNow()) {}

void AppLogService::start() {
    // Callbacks hold weak pointers, so the timer and the listeners do not keep the service alive.
    // This needs an existing shared owner, which is why it is not done in the constructor.
    std::weak_ptr<AppLogService> weak = weak_from_this();
    m_lifecycle = m_deps.lifecycle.changes().listen([weak](const AppLifecycleState& state) {
        if (auto self = weak.lock()) {
            self->didChangeAppLifecycleState(state);
        }
    });
    AppLog::attach([weak](const AppLog::Record& record) {
        if (auto self = weak.lock()) {
            self->record(record);
        }
    });
    // Must follow attach(), or this service would not receive its own start event.
    AppLog::record(AppEvent::appStart);
    m_periodic = m_deps.scheduler.periodic(kPeriod, [weak]() {
        if (auto self = weak.lock()) {
            spawn(self->flush());
        }
    });
}

// The first caller starts the lookup and later ones share its result, including the placeholder
// after a failure.
SharedFuture<QString> AppLogService::version() {
    if (!m_version) {
        m_version = SharedFuture<QString>::fromTask(lookupVersion(m_deps.versionLookup, m_deps.scheduler));
    }
    return *m_version;
}

void AppLogService::record(const AppLogJournal::Record& record) {
    if (m_disposed || m_inFlight >= kMaxInFlight) {
        return;
    }
    const MonoTime now = m_deps.clock.monotonicNow();
    // The window is fixed, not sliding: it restarts at the first record that arrives 60 seconds or
    // more after the last start. 120 records at second 59 and more at second 60 can therefore both
    // pass.
    if (now - m_windowStart >= kWindow) {
        m_windowStart = now;
        m_windowCount = 0;
    }
    if (m_windowCount >= kMaxPerWindow) {
        return;
    }
    ++m_windowCount;
    // Counted before the coroutine starts and given back at the end of admit(), so the two must
    // stay paired.
    ++m_inFlight;
    spawn(admit(record));
}

QCoro::Task<void> AppLogService::admit(AppLogJournal::Record record) {
    auto self = shared_from_this();
    try {
        const QString versionText = co_await version();
        co_await m_journal->append(std::move(record), versionText);
        // An active timer is left alone, so a burst leads to one flush 10 seconds after its first
        // stored record instead of postponing it.
        if (!m_disposed && m_foreground && !m_oneShot.isActive()) {
            std::weak_ptr<AppLogService> weak = self;
            m_oneShot = m_deps.scheduler.singleShot(kAfterEvent, [weak]() {
                if (auto live = weak.lock()) {
                    spawn(live->flush());
                }
            });
        }
    } catch (...) {
        // A record that cannot be stored is lost; AppLog's callers never hear of it.
    }
    // Reached after success and failure alike, because the catch above swallows everything.
    --m_inFlight;
}

QCoro::Task<void> AppLogService::flush() {
    if (m_disposed || !m_foreground || m_deps.clock.monotonicNow() < m_nextUpload) {
        co_return;
    }
    // Concurrent callers wait for the same run, so a batch is not sent twice in parallel.
    if (!m_flushing) {
        auto self = shared_from_this();
        m_flushing = SharedFuture<void>::fromTask(runFlush());
        m_flushing->then([weak = std::weak_ptr<AppLogService>(self)]() {
            if (auto live = weak.lock()) {
                live->m_flushing.reset();
            }
        });
    }
    co_await *m_flushing;
}

QCoro::Task<void> AppLogService::runFlush() {
    auto self = shared_from_this();
    bool failed = false;
    try {
        auto batch = co_await m_journal->pending();
        if (!m_disposed && !batch.empty() && m_deps.uploader) {
            const QSet<QString> acknowledged = co_await m_deps.uploader->uploadAppEvents(std::move(batch));
            // An empty answer counts as a failure, so the same records are retried with growing
            // delays.
            if (acknowledged.isEmpty()) {
                throw StateError(QStringLiteral("No acknowledgment"));
            }
            co_await m_journal->acknowledge(acknowledged);
            m_failures = 0;
            m_nextUpload = m_deps.clock.monotonicNow() + kAfterSuccess;
        }
    } catch (...) {
        failed = true;
    }
    if (failed) {
        m_failures = std::clamp(m_failures + 1, 1, 5);
        // The wait doubles with each failure: 60 seconds after the first, 120 after the second,
        // and 960 from the fifth on, where the clamp holds it.
        m_nextUpload = m_deps.clock.monotonicNow() + kAfterSuccess * (1 << m_failures);
    }
}

void AppLogService::didChangeAppLifecycleState(AppLifecycleState state) {
    switch (state) {
        case AppLifecycleState::resumed:
            // Set before flush(), which returns at once while the flag is false.
            m_foreground = true;
            AppLog::record(AppEvent::appResume);
            spawn(flush());
            break;
        case AppLifecycleState::paused:
        case AppLifecycleState::hidden:
            // Going through both paused and hidden records a single pause.
            if (m_foreground) {
                AppLog::record(AppEvent::appPause);
            }
            m_foreground = false;
            break;
        case AppLifecycleState::inactive:
            // Still on screen: the foreground flag stays as it was, so an unfocused window
            // neither records a pause nor stops the uploads.
            break;
    }
}

void AppLogService::dispose() {
    if (m_disposed) {
        return;
    }
    // Set first, so coroutines that resume later see it and arm no new timer.
    m_disposed = true;
    m_periodic.cancel();
    m_oneShot.cancel();
    m_lifecycle.cancel();
    AppLog::detach();
    if (m_deps.uploader) {
        m_deps.uploader->dispose();
    }
}

}  // namespace quil
