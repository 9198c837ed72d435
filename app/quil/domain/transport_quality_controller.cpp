/*
 * Holds two sets of measured qualities, one taken while idle and one during a connected session,
 * and forMode serves whichever fits the present state. Each set is tied to a configuration
 * fingerprint and a start time, and ends by timer or by the age check on reading. A refresh
 * empties both sets, waits for the source to stop, then publishes results as they arrive.
 * m_generation guards this asynchronous work: clearing or stopping raises it, and a refresh that
 * resumes under an older number changes nothing more.
 */
#include "app/quil/domain/transport_quality_controller.h"

#include "app/core/async/spawn.h"
#include "app/quil/domain/auto_transport_selection.h"

namespace quil {
namespace {

// The entries of `qualities` whose transport `mode` offers.
TransportQualityMap offeredBy(const VpnMode& mode, const TransportQualityMap& qualities) {
    const QStringList offered = mode.availableTransportIds();
    TransportQualityMap kept;
    for (const auto& [transport, quality] : qualities) {
        if (offered.contains(transport)) {
            kept.insert_or_assign(transport, quality);
        }
    }
    return kept;
}

}  // namespace

// A network change and an error of that stream both clear everything, because figures taken on one
// network do not hold for the next.
TransportQualityController::TransportQualityController(std::shared_ptr<TransportQualitySource> source, Clock& clock,
                                                       Scheduler& scheduler, QObject* parent)
    : ChangeNotifier(parent), m_source(std::move(source)), m_clock(clock), m_scheduler(scheduler) {
    // The subscription is a member, so it ends before this object does.
    m_network = m_source->networkChanges().listen([this](const Unit&) { clear(); },
                                                  [this](const ErrorPtr&) { clear(); });
}

// The candidates and the chosen transport are set to fixed values before the fingerprint is taken,
// so modes that differ only in these share one key and idle results survive a switch of transport.
std::optional<QString> TransportQualityController::keyOf(const std::optional<VpnMode>& mode) {
    if (!mode || !mode->hasManualTransport()) {
        return std::nullopt;
    }
    return mode->withAutomaticCandidates({}).withTransport(kDefaultTransportId).configurationFingerprint();
}

bool TransportQualityController::isFresh(const std::optional<MonoTime>& since) const {
    if (!since) {
        return false;
    }
    const auto age = m_clock.monotonicNow() - *since;
    // The end of the period is exclusive: an age of exactly kValidity is already stale, and so is
    // a start time that lies ahead of the clock.
    return age >= MonoTime::duration::zero() && age < kValidity;
}

// Clearing comes first, so a refresh without a measurable mode still drops the old results, and
// the new run reads the generation after it was raised.
SharedFuture<void> TransportQualityController::refresh(std::optional<VpnMode> mode) {
    clear();
    const auto key = keyOf(mode);
    if (!key || isDisposed()) {
        return SharedFuture<void>::completed();
    }
    return SharedFuture<void>::fromTask(runRefresh(shared_from_this(), std::move(*mode), *key));
}

QCoro::Task<void> TransportQualityController::runRefresh(std::shared_ptr<TransportQualityController> self, VpnMode mode,
                                                         QString key) {
    // Taken before the first suspension. If another clear or refresh happens while the source is
    // stopping, the numbers differ and this run leaves without touching the key, time or timer of
    // the newer one.
    const std::uint64_t generation = self->m_generation;
    const auto source = self->m_source;
    co_await source->cancel();
    if (self->isDisposed() || self->m_generation != generation) {
        co_return;
    }
    // The period starts before measuring does, so the time spent on probes counts against it and
    // results that arrive late expire with the early ones.
    self->m_idleKey = key;
    self->m_idleTime = self->m_clock.monotonicNow();
    self->m_idleTimer = self->m_scheduler.singleShot(kValidity, [weak = self->weak_from_this()]() {
        if (auto live = weak.lock()) {
            live->expireIdle();
        }
    });
    self->m_measuring = true;
    self->notifyListeners();

    const QStringList offered = mode.availableTransportIds();
    const auto current = [generation](const std::shared_ptr<TransportQualityController>& live) {
        return live && !live->isDisposed() && live->m_generation == generation;
    };
    // The source may hold this callback for longer than the controller lives, hence the weak
    // pointer. Results of an outdated run, or for a transport the mode does not offer, are
    // dropped.
    auto onResult = [weak = self->weak_from_this(), current, offered](const QString& transport,
                                                                      const TransportQuality& quality) {
        const auto live = weak.lock();
        if (!current(live) || !offered.contains(transport)) {
            return;
        }
        TransportQualityMap next = live->m_idle;
        next.insert_or_assign(transport, quality);
        live->m_idle = std::move(next);
        live->notifyListeners();
    };
    TransportQualityMap measured;
    try {
        measured = co_await source->measure(mode, std::move(onResult));
    } catch (...) {
        // A transport that could not be measured simply has no entry; so has a failed run.
    }
    // m_measuring is left alone here: whoever raised the generation has already reset it, and a
    // newer run may have set it again.
    if (!current(self)) {
        co_return;
    }
    // Starts from the results already delivered, so a run that threw keeps them; a final value
    // replaces the delivered one for the same transport.
    TransportQualityMap merged = self->m_idle;
    for (const auto& [transport, quality] : offeredBy(mode, measured)) {
        merged.insert_or_assign(transport, quality);
    }
    self->m_idle = std::move(merged);
    self->m_measuring = false;
    self->notifyListeners();
}

void TransportQualityController::expireIdle() {
    if (isDisposed()) {
        return;
    }
    // Read before clearIdle resets it; the source is cancelled only if a run is still under way.
    const bool wasMeasuring = m_measuring;
    clearIdle();
    if (wasMeasuring) {
        cancelSource();
    }
    notifyListeners();
}

// Raising the generation also invalidates a run in progress. Listeners are not told here, so
// callers do that once their own changes are complete.
void TransportQualityController::clearIdle() {
    ++m_generation;
    m_idleTimer.cancel();
    m_idle = {};
    m_idleKey.reset();
    m_idleTime.reset();
    m_measuring = false;
}

// Leaves m_connected and the session's fingerprint as they are, so the same session can accept new
// measurements afterwards.
void TransportQualityController::clearConnected() {
    m_connectedTimer.cancel();
    m_connectedTime.reset();
    m_connectedMap = {};
}

void TransportQualityController::cancelSource() {
    spawn(m_source->cancel());
}

void TransportQualityController::clear() {
    if (isDisposed()) {
        return;
    }
    clearIdle();
    clearConnected();
    cancelSource();
    notifyListeners();
}

SharedFuture<void> TransportQualityController::stopMeasuring() {
    if (isDisposed()) {
        return SharedFuture<void>::completed();
    }
    // Raised before the source is asked to stop, so late results are ignored. The idle map, its
    // key and its timer stay, which keeps the results gathered so far readable until they expire.
    ++m_generation;
    m_measuring = false;
    return SharedFuture<void>::fromTask(runStop(shared_from_this()));
}

QCoro::Task<void> TransportQualityController::runStop(std::shared_ptr<TransportQualityController> self) {
    const auto source = self->m_source;
    co_await source->cancel();
    if (!self->isDisposed()) {
        self->notifyListeners();
    }
}

TransportQualityMap TransportQualityController::forMode(const std::optional<VpnMode>& mode) const {
    if (isDisposed() || !mode) {
        return {};
    }
    // While connected the idle results are never used, even if no connected ones exist. The full
    // fingerprint is compared here, so unlike with keyOf the chosen transport is not neutralised.
    if (m_connected) {
        if (m_connectedFingerprint && *m_connectedFingerprint == mode->configurationFingerprint() &&
            isFresh(m_connectedTime)) {
            return m_connectedMap;
        }
        return {};
    }
    const auto key = keyOf(mode);
    if (key && m_idleKey == key && isFresh(m_idleTime)) {
        return m_idle;
    }
    return {};
}

std::optional<QString> TransportQualityController::preferredInitialTransport(const VpnMode& mode,
                                                                              const QStringList& candidates) const {
    if (m_connected || candidates.isEmpty()) {
        return std::nullopt;
    }
    const TransportQualityMap qualities = forMode(mode);
    if (qualities.empty()) {
        return std::nullopt;
    }
    // All idle entries come from one run, so they share one series key and one time. m_idleTime
    // has a value here, because forMode gives entries in the idle state only when that time is
    // fresh.
    const AutoTransportSeriesKey key{.generation = m_generation};
    std::vector<AutoTransportSample> samples;
    for (const auto& [transport, quality] : qualities) {
        samples.emplace_back(transport, *m_idleTime, key, quality.successes(), quality.attempts(), quality.level(),
                             quality.latencyMs());
    }
    const QStringList ranked =
        rankAutoTransports(mode.transportId(), candidates, key, m_clock.monotonicNow(), samples);
    if (ranked.isEmpty()) {
        return std::nullopt;
    }
    return ranked.front();
}

void TransportQualityController::setConnectedSession(bool connected, const std::optional<VpnMode>& mode) {
    if (isDisposed()) {
        return;
    }
    std::optional<QString> fingerprint;
    // A connected mode without a manual transport gets no fingerprint, so its session neither
    // accepts nor shows measurements.
    if (connected && mode && mode->hasManualTransport()) {
        fingerprint = mode->configurationFingerprint();
    }
    // A repeated report of the same session must not wipe its measurements.
    if (connected == m_connected && fingerprint == m_connectedFingerprint) {
        return;
    }
    m_connected = connected;
    m_connectedFingerprint = std::move(fingerprint);
    clearConnected();
    notifyListeners();
}

void TransportQualityController::acceptConnectedMeasurements(const VpnMode& mode, const TransportQualityMap& qualities) {
    if (isDisposed() || !m_connected || m_connectedFingerprint != mode.configurationFingerprint()) {
        return;
    }
    TransportQualityMap kept = offeredBy(mode, qualities);
    // Nothing usable leaves the earlier measurements and their timer in place; otherwise the new
    // map replaces the old one entirely.
    if (kept.empty()) {
        return;
    }
    // Without this the earlier timer would end the new measurements too soon.
    m_connectedTimer.cancel();
    m_connectedTime = m_clock.monotonicNow();
    m_connectedMap = std::move(kept);
    m_connectedTimer = m_scheduler.singleShot(kValidity, [weak = weak_from_this()]() {
        if (auto live = weak.lock()) {
            live->invalidateConnectedMeasurements();
        }
    });
    notifyListeners();
}

void TransportQualityController::invalidateConnectedMeasurements() {
    // Without a time there is nothing to drop, so listeners are not woken.
    if (isDisposed() || !m_connectedTime) {
        return;
    }
    clearConnected();
    notifyListeners();
}

void TransportQualityController::disposed() {
    clearIdle();
    clearConnected();
    m_network.cancel();
    m_source->dispose();
}

}  // namespace quil
