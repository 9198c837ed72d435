#pragma once

#include "app/core/async/cancellation.h"
#include "app/quil/domain/site_diagnostics.h"

#include <QStringList>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace quil::test {

// How one operation of a scripted site check session ends: after `after` on the scheduler it
// answers or fails with `error`. Like the socket session, a pending operation fails with
// "cancelled" once the session is cancelled.
struct SiteStep {
    std::chrono::milliseconds after{0};
    ErrorPtr error;
    qint64 addresses = 2;                   // resolve's answer
    SiteHttpObservation observation{200};   // requestRoot's answer

    static SiteStep answer(std::chrono::milliseconds after = {}) { return {.after = after}; }
    static SiteStep addressCount(qint64 count, std::chrono::milliseconds after = {}) {
        return {.after = after, .addresses = count};
    }
    static SiteStep reply(qint64 code, std::optional<QString> redirectHost = std::nullopt,
                          std::chrono::milliseconds after = {}) {
        return {.after = after, .observation = {code, std::move(redirectHost)}};
    }
    // Fails with a SiteDiagnosticFailure of `kind` (any text, known or not).
    static SiteStep fail(const QString& kind, std::chrono::milliseconds after = {}) {
        return {.after = after, .error = ErrorPtr::make(SiteDiagnosticFailure(kind))};
    }
    static SiteStep raise(ErrorPtr error, std::chrono::milliseconds after = {}) {
        return {.after = after, .error = std::move(error)};
    }
    // Answers only after a day: in a test, an operation that never ends unless cancelled.
    static SiteStep hang() { return {.after = std::chrono::hours(24)}; }
};

using SiteScript = std::map<SiteDiagnosticStageKind, SiteStep>;

// A session that plays a script on a scheduler (a FakeClock in tests) and records what the
// engine asked of it. A stage missing from the script answers at once.
class ScriptedSiteSession final : public SiteDiagnosticSession,
                                  public std::enable_shared_from_this<ScriptedSiteSession> {
public:
    ScriptedSiteSession(Scheduler& scheduler, SiteScript script)
        : m_scheduler(scheduler), m_script(std::move(script)) {}

    QCoro::Task<qint64> resolve() override;
    QCoro::Task<void> connect() override;
    QCoro::Task<void> secure() override;
    QCoro::Task<SiteHttpObservation> requestRoot() override;
    void cancel() override;

    // The operations the engine started, in order.
    const std::vector<SiteDiagnosticStageKind>& calls() const { return m_calls; }
    int cancelCount() const { return m_cancelCount; }
    bool isCancelled() const { return m_cancelCount > 0; }

private:
    QCoro::Task<SiteStep> play(SiteDiagnosticStageKind kind);

    Scheduler& m_scheduler;
    SiteScript m_script;
    CancellationSource m_cancel;
    std::vector<SiteDiagnosticStageKind> m_calls;
    int m_cancelCount = 0;
};

// Hands out scripted sessions in the order they were queued (a session with an empty script
// when none is left) and records the hosts it was asked to open.
class ScriptedSiteTransport final : public SiteDiagnosticTransport {
public:
    explicit ScriptedSiteTransport(Scheduler& scheduler) : m_scheduler(scheduler) {}

    // The session that the next unserved `open` gives.
    std::shared_ptr<ScriptedSiteSession> queue(SiteScript script = {});
    std::shared_ptr<SiteDiagnosticSession> open(const QString& host) override;

    const QStringList& openedHosts() const { return m_opened; }

private:
    Scheduler& m_scheduler;
    std::deque<std::shared_ptr<ScriptedSiteSession>> m_queued;
    QStringList m_opened;
};

}  // namespace quil::test
