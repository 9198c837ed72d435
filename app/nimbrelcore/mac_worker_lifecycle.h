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
// stopped only once the shutdown is confirmed, since until then the tunnel's network setup may
// still be in place. Notices about an older session are ignored. Owned by CoreInterfaceMacOS;
// used on the app's event loop only.
class MacWorkerLifecycle : public std::enable_shared_from_this<MacWorkerLifecycle> {
public:
    static constexpr Duration kRetryDelay = std::chrono::milliseconds(500);
    static constexpr Duration kDeadline = std::chrono::seconds(2);
    static constexpr const char* kLostMessage = "VPN-служба завершилась. Подключитесь повторно.";

    using StopAction = std::function<QCoro::Task<bool>()>;
    using EmitAction = std::function<void(const CoreStatus&)>;
    using GiveUpAction = std::function<void()>;

    MacWorkerLifecycle(StopAction stop, EmitAction emit, GiveUpAction giveUp, Clock& clock,
                       Scheduler& scheduler);

    const std::optional<QString>& currentSessionId() const { return m_currentSessionId; }
    void setCurrentSessionId(QString sessionId) { m_currentSessionId = std::move(sessionId); }
    void cleared() { m_currentSessionId.reset(); }

    QCoro::Task<void> workerExited(QString sessionId);
    QCoro::Task<void> helperLost();

private:
    QCoro::Task<void> recover(QString sessionId);
    static QCoro::Task<void> finishRecovery(std::shared_ptr<MacWorkerLifecycle> self,
                                            QString lostSessionId);
    QCoro::Task<bool> attemptStop();

    StopAction m_stop;
    EmitAction m_emit;
    GiveUpAction m_giveUp;
    Clock& m_clock;
    Scheduler& m_scheduler;
    std::optional<QString> m_currentSessionId;
    SharedRun<void> m_recovery;
};

}  // namespace quil
