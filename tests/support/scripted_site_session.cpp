/*
 * Plays a site check from a script: the four operations go through `play`, which records the
 * stage, waits out the step's delay on the scheduler, then fails or hands back the step for the
 * caller to take its answer from. The transport gives out such sessions first in, first out.
 */
#include "tests/support/scripted_site_session.h"

#include "app/core/async/timing.h"

namespace quil::test {

QCoro::Task<SiteStep> ScriptedSiteSession::play(SiteDiagnosticStageKind kind) {
    // Keeps the session alive while the coroutine is suspended, even if the engine drops its own
    // pointer meanwhile.
    const auto self = shared_from_this();
    m_calls.push_back(kind);
    const auto found = m_script.find(kind);
    const SiteStep step = found == m_script.end() ? SiteStep{} : found->second;
    bool cancelled = m_cancel.isCancelled();
    // A zero delay skips the scheduler, so such a step ends without the test moving the clock.
    if (!cancelled && step.after > std::chrono::milliseconds::zero()) {
        try {
            co_await sleep(m_scheduler, step.after, m_cancel.token());
        } catch (const CancelledException&) {
            cancelled = true;
        }
    }
    // Checked before the scripted error, so a cancelled step reports `cancelled` even if its
    // script says to fail otherwise.
    if (cancelled) {
        throw SiteDiagnosticFailure(SiteDiagnosticErrorKind::cancelled);
    }
    if (step.error) {
        step.error.rethrow();
    }
    co_return step;
}

QCoro::Task<qint64> ScriptedSiteSession::resolve() {
    co_return (co_await play(SiteDiagnosticStageKind::dns)).addresses;
}

QCoro::Task<void> ScriptedSiteSession::connect() {
    co_await play(SiteDiagnosticStageKind::tcp);
}

QCoro::Task<void> ScriptedSiteSession::secure() {
    co_await play(SiteDiagnosticStageKind::tls);
}

QCoro::Task<SiteHttpObservation> ScriptedSiteSession::requestRoot() {
    co_return (co_await play(SiteDiagnosticStageKind::http)).observation;
}

void ScriptedSiteSession::cancel() {
    ++m_cancelCount;
    m_cancel.cancel();
}

std::shared_ptr<ScriptedSiteSession> ScriptedSiteTransport::queue(SiteScript script) {
    auto session = std::make_shared<ScriptedSiteSession>(m_scheduler, std::move(script));
    m_queued.push_back(session);
    return session;
}

std::shared_ptr<SiteDiagnosticSession> ScriptedSiteTransport::open(const QString& host) {
    m_opened << host;
    if (m_queued.empty()) {
        // Adds a session with an empty script, so `front` below is valid.
        queue();
    }
    auto session = m_queued.front();
    m_queued.pop_front();
    return session;
}

}  // namespace quil::test
