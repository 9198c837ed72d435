#pragma once

#include "app/core/async/shared_run.h"
#include "app/core/time/clock.h"
#include "app/singbox/model/core_status.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quil {

// Recovery after the helper reports that the current session's worker ended or that the helper
// itself was lost: report stopping, ask for a shutdown (one retry, both within 2 s), and report
// stopped once the shutdown is confirmed, since until then the tunnel's network setup may still
// be in place. A worker that ended under a helper that still serves stays stopping when neither
// shutdown is confirmed. A session whose helper connection ended is over all the same: the helper
// tied it to that connection and cleans up what it held (its next start sweeps what a crash
// left), and no later call can reach it; so when the helper was lost the recovery forgets the
// worker and reports stopped whatever the shutdowns answered, instead of leaving the app stuck.
// Notices about an older session are ignored. Owned by CoreInterfaceMacOS; used on the app's
// event loop only.
class MacWorkerLifecycle : public std::enable_shared_from_this<MacWorkerLifecycle> {
public:
    static constexpr Duration kRetryDelay = std::chrono::milliseconds(500);
    static constexpr Duration kDeadline = std::chrono::seconds(2);
    static constexpr const char* kLostMessage = "VPN-служба завершилась. Подключитесь повторно.";

    using StopAction = std::function<QCoro::Task<bool>()>;
    using EmitAction = std::function<void(const CoreStatus&)>;
    using GiveUpAction = std::function<void()>;
    // Drops the worker without a confirmed shutdown: its helper connection is gone.
    using ForgetAction = std::function<void()>;

    MacWorkerLifecycle(StopAction stop, EmitAction emit, GiveUpAction giveUp, ForgetAction forget,
                       Clock& clock, Scheduler& scheduler);

    const std::optional<QString>& currentSessionId() const { return m_currentSessionId; }
    void setCurrentSessionId(QString sessionId) {
        m_currentSessionId = std::move(sessionId);
        m_lostWithHelper.reset();
    }
    void cleared() {
        m_currentSessionId.reset();
        m_lostWithHelper.reset();
    }

    QCoro::Task<void> workerExited(QString sessionId);
    QCoro::Task<void> helperLost();

private:
    QCoro::Task<void> recover(QString sessionId);
    static QCoro::Task<void> finishRecovery(std::shared_ptr<MacWorkerLifecycle> self,
                                            QString lostSessionId);
    QCoro::Task<bool> attemptStop();

    // Emits the end of the lost session, unless a newer one was prepared meanwhile.
    void reportStopped(const QString& lostSessionId);

    StopAction m_stop;
    EmitAction m_emit;
    GiveUpAction m_giveUp;
    ForgetAction m_forget;
    Clock& m_clock;
    Scheduler& m_scheduler;
    std::optional<QString> m_currentSessionId;
    // The current session, once the helper connection that held it ended.
    std::optional<QString> m_lostWithHelper;
    SharedRun<void> m_recovery;
};

}  // namespace quil
