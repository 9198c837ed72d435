/*
 * Turns notices of a lost worker or helper into one shared recovery run. Both entry points drop
 * notices that don't concern a current session, then join the run, which emits stopping and tries
 * the shutdown at most twice. It ends by reporting stopped, by forgetting the worker first when
 * the helper is gone, or by giving up.
 */
#include "app/nimbrelcore/mac_worker_lifecycle.h"

#include "app/core/async/timing.h"

namespace quil {

MacWorkerLifecycle::MacWorkerLifecycle(StopAction stop, EmitAction emit, GiveUpAction giveUp,
                                       ForgetAction forget, Clock& clock, Scheduler& scheduler)
    : m_stop(std::move(stop)),
      m_emit(std::move(emit)),
      m_giveUp(std::move(giveUp)),
      m_forget(std::move(forget)),
      m_clock(clock),
      m_scheduler(scheduler) {}

QCoro::Task<void> MacWorkerLifecycle::workerExited(QString sessionId) {
    // With no current session the optional is empty and equals no id, so the notice is ignored
    // then too.
    if (m_currentSessionId != sessionId) {
        co_return;
    }
    auto recovery = recover(std::move(sessionId));
    co_await std::move(recovery);
}

QCoro::Task<void> MacWorkerLifecycle::helperLost() {
    if (!m_currentSessionId) {
        co_return;
    }
    // Set before joining, so a run already under way for this session sees it in its last check.
    m_lostWithHelper = m_currentSessionId;
    auto recovery = recover(*m_currentSessionId);
    co_await std::move(recovery);
}

QCoro::Task<void> MacWorkerLifecycle::recover(QString sessionId) {
    // The run holds this reference, so the object outlives its suspensions.
    auto self = shared_from_this();
    // Both notices about one loss share this run.
    auto run = m_recovery.join([self, sessionId]() { return finishRecovery(self, sessionId); });
    co_await run;
}

QCoro::Task<bool> MacWorkerLifecycle::attemptStop() {
    try {
        co_return co_await m_stop();
    } catch (const AppError&) {
        // An AppError counts as an unconfirmed shutdown and leads to the retry; other exceptions
        // pass through.
        co_return false;
    }
}

QCoro::Task<void> MacWorkerLifecycle::finishRecovery(std::shared_ptr<MacWorkerLifecycle> self,
                                                     QString lostSessionId) {
    self->m_emit(CoreStatus::stopping());
    const MonoTime started = self->m_clock.monotonicNow();
    for (int attempt = 1;; ++attempt) {
        if (co_await self->attemptStop()) {
            self->reportStopped(lostSessionId);
            co_return;
        }
        const auto elapsed = self->m_clock.monotonicNow() - started;
        // The pause must end within the deadline: after a first attempt of 1.5 s the retry still
        // starts, at exactly 2 s, but after 1.6 s it does not.
        if (attempt >= 2 || elapsed + kRetryDelay > kDeadline) {
            break;
        }
        auto pause = sleep(self->m_scheduler, kRetryDelay);
        co_await std::move(pause);
    }
    // Checked only now: the helper may be lost while a worker's recovery runs.
    if (self->m_lostWithHelper == lostSessionId && self->m_currentSessionId == lostSessionId) {
        // Setting a newer session resets m_lostWithHelper, so its worker cannot be forgotten here.
        self->m_forget();
        self->reportStopped(lostSessionId);
        co_return;
    }
    self->m_giveUp();
}

void MacWorkerLifecycle::reportStopped(const QString& lostSessionId) {
    if (m_currentSessionId && *m_currentSessionId != lostSessionId) {
        // A new worker was prepared meanwhile; its status is its own.
        return;
    }
    // Cleared before emitting, so whoever reacts to the stopped status finds no current session.
    cleared();
    m_emit(CoreStatus::stopped(CoreAlert::startService, QString::fromUtf8(kLostMessage)));
}

}  // namespace quil
