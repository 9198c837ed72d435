/*
 * Measures the transports of the connected mode at intervals and asks the controller to switch
 * when the collected rounds support it. Controller and network notifications lead to update() or
 * networkChanged(), which reset the state and set a timer; the timer runs measure(), which calls
 * runCheck() and sets the next delay. Results go to the quality controller and the reports, then
 * through recordRound() into a decision. Generation counters tell a running check that its session
 * or network has moved on. The object has to be owned by a shared_ptr, because checks take
 * shared_from_this().
 */
#include "app/quil/domain/connected_transport_monitor.h"

#include "app/core/async/spawn.h"
#include "app/core/logging/logger.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "app/quil/domain/transport_quality_controller.h"

#include <algorithm>

namespace quil {
namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("ConnectedTransportMonitor"), LoggerGroup::application);
    return instance;
}

QString reasonText(AutoTransportChangeReason reason) {
    return reason == AutoTransportChangeReason::confirmedFailure ? QStringLiteral("fallback")
                                                                 : QStringLiteral("fastest");
}

// The wait depends on the reason for the new switch, not on the reason for the previous one.
Duration coolDownOf(AutoTransportChangeReason reason) {
    return reason == AutoTransportChangeReason::confirmedFailure ? Duration(ConnectedTransportMonitor::kFallbackCoolDown)
                                                                 : Duration(ConnectedTransportMonitor::kFastestCoolDown);
}

}  // namespace

// What one check captured when it began: it stays valid while none of these moved.
struct ConnectedTransportMonitor::Check {
    VpnMode mode;
    QStringList transports;
    std::uint64_t sessionGeneration;
    // Not compared by isValid(): a network change also raises the session generation through
    // reset(). This one goes into the sample key and the switch admission.
    std::uint64_t networkGeneration;
    std::optional<QString> userId;
};

// An error on the network stream is handled like a change, so measurements are dropped when the
// state of the network is in doubt.
ConnectedTransportMonitor::ConnectedTransportMonitor(Inputs inputs, const Clock& clock, Scheduler& scheduler)
    : m_controller(std::move(inputs.controller)),
      m_source(std::move(inputs.source)),
      m_quality(std::move(inputs.quality)),
      m_checksReport(std::move(inputs.checksReport)),
      m_selectionReport(std::move(inputs.selectionReport)),
      m_clock(clock),
      m_scheduler(scheduler) {
    // Both subscriptions and the selection callback end in `dispose`, which the destructor runs
    // too, so `this` never outlives them.
    m_networkChanges = m_source->networkChanges().listen([this](const Unit&) { networkChanged(); },
                                                         [this](const ErrorPtr&) { networkChanged(); });
    m_controllerChanges = m_controller->listen([this]() { update(); });
    m_controller->setOnTransportSelection(
        [this](const QString& transportId, const QString& reason) { selection(transportId, reason); });
    // The controller may already be connected, in which case no notification would start the first
    // check.
    update();
}

ConnectedTransportMonitor::~ConnectedTransportMonitor() {
    dispose();
}

// May be called more than once. A running check holds a shared_ptr to the monitor, so the
// destructor cannot interrupt it; an explicit call here can, through the flag, the raised
// generation and the source's cancel().
void ConnectedTransportMonitor::dispose() {
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    m_controllerChanges.cancel();
    m_controller->setOnTransportSelection({});
    m_networkChanges.cancel();
    reset();
}

// The mode worth checking: none unless the controller is initialized, has access and is connected,
// and the mode lets a transport be picked.
std::optional<VpnMode> ConnectedTransportMonitor::activeMode() const {
    if (!m_controller->initialized() || !m_controller->hasAccess() || !m_controller->connected()) {
        return std::nullopt;
    }
    auto mode = m_controller->activeMode();
    if (!mode || !mode->hasManualTransport()) {
        return std::nullopt;
    }
    return mode;
}

void ConnectedTransportMonitor::update() {
    if (m_disposed) {
        return;
    }
    const auto mode = activeMode();
    if (m_quality) {
        m_quality->setConnectedSession(m_controller->connected(), mode);
    }
    std::optional<SessionKey> key;
    if (mode) {
        key = SessionKey(m_controller->userId(), mode->configurationFingerprint());
    }
    // The controller notifies of more than session changes. Without this return each notification
    // would discard the samples and push the next check back.
    if (key == m_sessionKey) {
        return;
    }
    m_sessionKey = std::move(key);
    // Must come before schedule(), since it cancels the timer.
    reset();
    if (m_sessionKey) {
        schedule(kFirstCheck);
    }
}

void ConnectedTransportMonitor::schedule(Duration delay) {
    if (m_disposed) {
        return;
    }
    m_timer.cancel();
    // The timer is a member, so it never fires after this object is gone.
    m_timer = m_scheduler.singleShot(delay, [this]() {
        // Dropped before the check starts, so an active timer at the end of measure() is one set
        // in the meantime.
        m_timer = Timer();
        spawn(measure(shared_from_this()));
    });
}

// Makes a running check stale and starts the sample series afresh. m_measuring stays set until
// that check returns, so a new check due earlier is put off by kBusyRetry. m_lastSwitch and
// m_selectionMemory survive, so a reset does not shorten a cool-down or repeat a "retained" report
// early.
void ConnectedTransportMonitor::reset() {
    ++m_sessionGeneration;
    m_samples.clear();
    m_quickRetry = false;
    m_timer.cancel();
    if (m_measuring) {
        spawn(m_source->cancel());
    }
}

void ConnectedTransportMonitor::networkChanged() {
    ++m_networkGeneration;
    m_network = TransportNetwork::unknown;
    if (m_quality) {
        m_quality->invalidateConnectedMeasurements();
    }
    reset();
    // The session key has not changed, so update() would not restart the checks; that is done
    // here.
    if (activeMode()) {
        schedule(kFirstCheck);
    }
}

void ConnectedTransportMonitor::selection(const QString& transportId, const QString& reason) {
    if (!m_selectionReport || !MobileTransportQualitySource::kSupportedTransports.contains(transportId)) {
        return;
    }
    // Remembers when this transport was last reported for the user and mode, which runCheck()
    // reads to space out "retained" reports. Expired entries are erased at each write, so the map
    // does not keep growing with old sessions.
    if (const auto mode = m_controller->activeMode()) {
        const MonoTime now = m_clock.monotonicNow();
        std::erase_if(m_selectionMemory, [now](const auto& entry) { return now - entry.second >= kRetainedInterval; });
        m_selectionMemory[SelectionKey(m_controller->userId(), mode->configurationFingerprint(), transportId)] = now;
    }
    m_selectionReport(m_clock.now(), m_network, transportId, reason);
}

// Asked again after each wait or callback that may have changed the session, before its results
// are used.
bool ConnectedTransportMonitor::isValid(const Check& check) const {
    if (m_disposed || m_sessionGeneration != check.sessionGeneration || m_controller->userId() != check.userId) {
        return false;
    }
    const auto mode = activeMode();
    return mode && mode->configurationFingerprint() == check.mode.configurationFingerprint();
}

// Takes the shared_ptr by value, so the monitor lives across the waits inside.
QCoro::Task<void> ConnectedTransportMonitor::measure(std::shared_ptr<ConnectedTransportMonitor> self) {
    auto mode = self->activeMode();
    if (self->m_disposed || !mode) {
        co_return;
    }
    if (self->m_measuring || self->m_controller->busy()) {
        self->schedule(kBusyRetry);
        co_return;
    }
    const QStringList connectable = self->m_controller->connectableTransports();
    // Keeps the mode's order and drops repeats: with A, B, A, C listed and B not connectable, A
    // and C are measured.
    QStringList transports;
    for (const QString& transport : mode->availableTransportIds()) {
        if (connectable.contains(transport) && MobileTransportQualitySource::kSupportedTransports.contains(transport) &&
            !transports.contains(transport)) {
            transports.append(transport);
        }
    }
    if (transports.isEmpty()) {
        co_return;  // nothing to check until the next reset
    }
    Check check{std::move(*mode), std::move(transports), self->m_sessionGeneration, self->m_networkGeneration,
                self->m_controller->userId()};
    self->m_measuring = true;
    Duration next = kInterval;
    try {
        // A copy goes into the check, since the original is needed afterwards to see whether the
        // session is still the same.
        Check running = check;
        next = co_await runCheck(self, std::move(running));
    } catch (...) {
        logger().warning(QStringLiteral("connected check failed"), ErrorPtr::current());
        next = kInterval;
    }
    // Reached after a failure too, because the exception is caught above; left set, the flag would
    // turn each later check into a busy retry.
    self->m_measuring = false;
    // If a reset came during the check, whoever caused it has already set the timer where one is
    // needed, and its delay must not be replaced.
    if (self->isValid(check) && !self->m_timer.isActive()) {
        self->schedule(next);
    }
}

// Carries out one round and returns the delay until the next.
QCoro::Task<Duration> ConnectedTransportMonitor::runCheck(std::shared_ptr<ConnectedTransportMonitor> self,
                                                          Check check) {
    const auto source = self->m_source;
    VpnMode measured = check.mode;
    QStringList transports = check.transports;
    const auto result = co_await source->measureConnected(std::move(measured), std::move(transports));
    if (!self->isValid(check)) {
        co_return kInterval;
    }
    if (!result) {
        // The path could not be read, changed during the check, or nothing got measured.
        self->m_samples.clear();
        co_return kInterval;
    }

    // Wall time goes into the reports; monotonic time measures ages and cool-downs, so a clock
    // adjustment does not affect them.
    const WallTime now = self->m_clock.now();
    const MonoTime round = self->m_clock.monotonicNow();
    self->m_network = result->network;
    if (self->m_quality) {
        self->m_quality->acceptConnectedMeasurements(check.mode, result->qualities);
    }
    if (self->m_checksReport) {
        self->m_checksReport(now, result->network, result->qualities, check.transports);
    }
    // The calls above may themselves have ended or changed the session.
    if (!self->isValid(check)) {
        co_return kInterval;
    }

    if (self->m_selectionReport) {
        if (const auto current = self->m_controller->currentTransportId()) {
            const auto remembered = self->m_selectionMemory.find(
                SelectionKey(check.userId, check.mode.configurationFingerprint(), *current));
            // A transport that stays in use is reported again once kRetainedInterval has passed
            // since its last report; selection() then renews the time.
            if (remembered == self->m_selectionMemory.end() || round - remembered->second >= kRetainedInterval) {
                self->selection(*current, QStringLiteral("retained"));
            }
        }
    }

    // Recorded before the automatic setting and the cool-down are looked at, so the history builds
    // up while switching is held back.
    const auto decision = self->recordRound(check, *result, round);

    Duration next = kInterval;
    const auto inUse = check.mode.transportId();
    const auto inUseQuality = inUse ? result->qualities.find(*inUse) : result->qualities.end();
    // A transport in use with no success is checked again soon, but not twice in a row: failing
    // rounds are followed by kQuickRetry, then kInterval, then kQuickRetry. One missing from the
    // results gets the normal interval.
    if (inUseQuality != result->qualities.end() && inUseQuality->second.successes() == 0 && !self->m_quickRetry) {
        self->m_quickRetry = true;
        next = kQuickRetry;
    } else {
        self->m_quickRetry = false;
    }

    if (!decision || !self->m_controller->automaticTransportSelection()) {
        co_return next;
    }
    if (self->m_lastSwitch && round - *self->m_lastSwitch < coolDownOf(decision->reason)) {
        co_return next;
    }
    const std::uint64_t networkGeneration = check.networkGeneration;
    // Lets the controller ask whether the switch still applies. The weak pointer does not keep the
    // monitor alive, and a network change since the check began withdraws consent; a session reset
    // alone does not.
    MonitoredConnection::Admission admission = [weak = self->weak_from_this(), networkGeneration]() {
        const auto live = weak.lock();
        return live && !live->m_disposed && live->m_networkGeneration == networkGeneration;
    };
    try {
        const auto controller = self->m_controller;
        QString transport = decision->transport;
        std::optional<QString> intent = result->intent;
        QString reason = reasonText(decision->reason);
        if (co_await controller->switchAutomaticTransport(std::move(transport), std::move(intent), std::move(reason),
                                                          std::move(admission))) {
            // A refused or failed switch starts no cool-down. The time counted from is that of the
            // round, not the end of the switch.
            self->m_lastSwitch = round;
        }
    } catch (...) {
        logger().warning(QStringLiteral("automatic transport switch failed"), ErrorPtr::current());
    }
    co_return next;
}

std::optional<AutoTransportChange> ConnectedTransportMonitor::recordRound(const Check& check,
                                                                          const ConnectedTransportMeasurements& result,
                                                                          MonoTime now) {
    const AutoTransportSeriesKey key{check.mode.configurationFingerprint(), result.pathKey, check.networkGeneration};
    // Samples from another mode, path or network generation are not comparable with this round,
    // and those as old as kSampleWindow have expired.
    std::erase_if(m_samples, [&](const AutoTransportSample& sample) {
        return !(sample.key() == key) || now - sample.roundTime() >= kSampleWindow;
    });
    for (const QString& transport : check.transports) {
        const auto found = result.qualities.find(transport);
        if (found == result.qualities.end()) {
            // A transport without a result still gets a sample, with zero attempts, so the round
            // has one entry for each checked transport.
            m_samples.emplace_back(transport, now, key, 0, 0, 0, std::nullopt);
        } else {
            const TransportQuality& quality = found->second;
            m_samples.emplace_back(transport, now, key, quality.successes(), quality.attempts(), quality.level(),
                                   quality.latencyMs());
        }
    }
    return chooseAutoTransportChange(check.mode.transportId(), check.transports, key, now, m_samples);
}

}  // namespace quil
