/*
 * Plays the core interface by moving two fake clients between two slots: setup() fills `m_fg` and
 * `m_bg`, setupBackground() puts the worker into `m_bg`, and a confirmed stop() gives that slot
 * back through dropWorker(). startCore() sends through `m_bg`, so one of the two set-ups must have
 * succeeded before it. A scripted outcome is used up by the call that takes it.
 */
#include "tests/support/fake_core_link.h"

namespace quil::test {

FakeCoreLink::FakeCoreLink(Scheduler* scheduler)
    : foreground(std::make_shared<FakeCoreClient>(scheduler)),
      worker(std::make_shared<FakeCoreClient>(scheduler)) {}

QCoro::Task<QString> FakeCoreLink::setup(Directories, bool) {
    ++setupCalls;
    if (setupGate) {
        const auto gate = setupGate->future();
        co_await gate;
    }
    // Chosen after the gate opens, so a test can still script the outcome while the call is held.
    SetupOutcome outcome = QString();
    if (!setupOutcomes.empty()) {
        outcome = setupOutcomes.front();
        setupOutcomes.pop_front();
    }
    if (const auto* error = std::get_if<ErrorPtr>(&outcome)) {
        error->rethrow();
    }
    const auto text = std::get<QString>(outcome);
    if (text.isEmpty()) {
        // Compared before `m_fg` changes. Equal slots, as when both are empty at first, mean no
        // worker is in use and `m_bg` follows `m_fg`; a worker in `m_bg` survives a repeated
        // set-up.
        const bool shared = m_fg == m_bg;
        m_fg = foreground;
        if (shared || !m_bg) {
            m_bg = foreground;
        }
    }
    co_return text;
}

QCoro::Task<std::optional<QString>> FakeCoreLink::requestOperationIntent() {
    ++intentCalls;
    if (intentOutcomes.empty()) {
        co_return std::nullopt;
    }
    const IntentOutcome outcome = intentOutcomes.front();
    intentOutcomes.pop_front();
    if (const auto* error = std::get_if<ErrorPtr>(&outcome)) {
        error->rethrow();
    }
    if (const auto* hold = std::get_if<Completer<void>>(&outcome)) {
        const auto released = hold->future();
        co_await released;
        co_return std::nullopt;
    }
    co_return std::get<std::optional<QString>>(outcome);
}

QCoro::Task<void> FakeCoreLink::beginOperation() {
    ++beginCalls;
    co_return;
}

QCoro::Task<void> FakeCoreLink::closeOperation() {
    ++closeCalls;
    co_return;
}

QCoro::Task<CoreStatus> FakeCoreLink::setupBackground(QString profilePath) {
    ++prepareCalls;
    preparedPaths.push_back(profilePath);
    // Refused before the script is looked at, so a queued outcome stays there for a later prepare.
    if (m_workerChannel) {
        co_return CoreStatus::stopped(CoreAlert::createService, QStringLiteral("Previous worker has not stopped"));
    }
    PrepareOutcome outcome = CoreStatus::started();
    if (!prepareOutcomes.empty()) {
        outcome = prepareOutcomes.front();
        prepareOutcomes.pop_front();
    }
    if (const auto* error = std::get_if<ErrorPtr>(&outcome)) {
        error->rethrow();
    }
    const auto status = std::get<CoreStatus>(outcome);
    // Any other status is returned with the channel closed and `m_bg` unchanged.
    if (status.as<CoreStarted>()) {
        m_workerChannel = true;
        m_bg = worker;
    }
    co_return status;
}

QCoro::Task<ncore::CoreInfoResponse> FakeCoreLink::startCore(ncore::StartRequest request) {
    co_return co_await m_bg->start(std::move(request), CallOptions::withDeadline(std::chrono::seconds(20)));
}

QCoro::Task<bool> FakeCoreLink::stop() {
    ++stopCalls;
    if (stopGate) {
        const auto gate = stopGate->future();
        co_await gate;
    }
    StopOutcome outcome = true;
    if (!stopOutcomes.empty()) {
        outcome = stopOutcomes.front();
        stopOutcomes.pop_front();
    }
    if (const auto* error = std::get_if<ErrorPtr>(&outcome)) {
        error->rethrow();
    }
    const bool confirmed = std::get<bool>(outcome);
    // An unconfirmed stop keeps any worker channel, so the next setupBackground() is still
    // refused.
    if (confirmed) {
        dropWorker();
    }
    co_return confirmed;
}

void FakeCoreLink::dropWorker() {
    m_workerChannel = false;
    if (m_bg) {
        m_bg = m_fg;
    }
}

}  // namespace quil::test
