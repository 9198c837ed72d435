// The selection side of the controller: which modes exist, which the pickers show, which one is
// selected, which transport it uses, and how a change reconnects a running tunnel.

#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/nimbrel_gateway.h"
#include "app/quil/data/subscription_store.h"
#include "app/quil/domain/combined_modes.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/domain/subscription_exception.h"

namespace quil {

namespace {

// Both states mean that no tunnel runs. The reconnect bodies below ask this after a reconnect
// returns, so that a mode is not marked active on a tunnel that has ended in the meantime.
bool isDown(TunnelState state) {
    return state == TunnelState::disconnected || state == TunnelState::failed;
}

bool isLogicalControlMode(const VpnMode& mode) {
    return QuilLogicalModes::isSmart(mode) || QuilLogicalModes::isDynamic(mode);
}

// The id alone is not enough: a refreshed subscription can keep the id and change the
// configuration behind it. switchBody uses this to notice that the running mode is no longer the
// one the switch was planned for.
bool sameMode(const VpnMode& a, const VpnMode& b) {
    return a.id() == b.id() && a.configurationFingerprint() == b.configurationFingerprint();
}

}  // namespace

// Works as a memo keyed by the revisions of the two snapshots and of the manual transport. While
// all three stand still the same entry is returned; a change in one of them rebuilds the list on
// the next call.
const QuilController::ModeCache& QuilController::modeCache() const {
    auto& cache = m_modeCache;
    if (cache.made && cache.owned == m_ownedSnapshot.revision() && cache.external == m_externalSnapshot.revision() &&
        cache.transport == m_manualTransport.revision()) {
        return cache;
    }
    // The keys are stored before the work starts, so a failed combination is remembered too and is
    // not retried until an input changes. Replacing the whole entry also drops the old visible
    // list and the old failure.
    cache = ModeCache{.owned = m_ownedSnapshot.revision(),
                      .external = m_externalSnapshot.revision(),
                      .transport = m_manualTransport.revision(),
                      .made = true};
    try {
        auto combined = combineModes(m_ownedSnapshot.get(), m_externalSnapshot.get());
        const QString& transport = m_manualTransport.get();
        // A stored transport outside the known set leaves the modes on their own.
        if (kManualTransportIds.contains(transport)) {
            for (auto& mode : combined) {
                // Modes without a manual transport pass through untouched; the others are replaced
                // by a copy bound to the stored transport, so selected() already carries it.
                if (mode.hasManualTransport()) {
                    mode = mode.withTransport(transport);
                }
            }
        }
        // Assigned only once every mode is finished. If combining throws, the list stays empty and
        // failure says why.
        cache.modes = std::move(combined);
    } catch (const SubscriptionException& error) {
        cache.failure = error.message();
    }
    return cache;
}

// Use this where a broken subscription has to surface. The cached failure is thrown again on each
// call, and the returned reference points into the cache, so it must not be kept across a change
// of the snapshots or the transport.
const std::vector<VpnMode>& QuilController::modes() const {
    const auto& cache = modeCache();
    if (cache.failure) {
        throw SubscriptionException(*cache.failure);
    }
    return cache.modes;
}

// The tolerant counterpart of modes(): after a failed combination it gives an empty list, which
// suits lookups that can simply find nothing.
const std::vector<VpnMode>& QuilController::modesOrNone() const {
    return modeCache().modes;
}

// Adds a second cached layer on top of modeCache(). It depends on m_showTechnicalModes as well,
// which is not among the revisions, so the flag it was built with is stored beside it and
// compared.
const std::vector<VpnMode>& QuilController::visibleModes() const {
    const auto& cache = modeCache();
    if (cache.visibleMade && cache.visibleShowsTechnical == m_showTechnicalModes) {
        return cache.visible;
    }
    std::vector<VpnMode> ordered;
    // The conditional yields a temporary optional, which the const reference keeps alive to the
    // end of the method. Without an owned snapshot there is no presentation, and the combined
    // order stands.
    const auto& presentation = m_ownedSnapshot.get() ? m_ownedSnapshot->presentation : std::nullopt;
    if (presentation) {
        ordered = presentation->visible<VpnMode>(
            cache.modes, [](const VpnMode& mode) { return mode.id(); },
            [](const VpnMode& mode) { return mode.origin() == VpnModeOrigin::owned; });
    } else {
        ordered = cache.modes;
    }
    if (!m_showTechnicalModes) {
        // Runs after the presentation has done its ordering, so technical modes are dropped even
        // if the presentation lists them.
        std::erase_if(ordered, [](const VpnMode& mode) { return mode.technical(); });
    }
    m_modeCache.visible = std::move(ordered);
    m_modeCache.visibleMade = true;
    m_modeCache.visibleShowsTechnical = m_showTechnicalModes;
    return m_modeCache.visible;
}

// Searches the full list, not the visible one, so a selected technical mode still resolves while
// it is hidden from the pickers. An id that has vanished from the subscription gives nothing,
// though m_selectedId still holds it.
std::optional<VpnMode> QuilController::selected() const {
    if (!m_selectedId || m_selectedId->isEmpty()) {
        return std::nullopt;
    }
    for (const auto& mode : modesOrNone()) {
        if (mode.id() == *m_selectedId) {
            return mode;
        }
    }
    return std::nullopt;
}

// What runs comes before what is selected. The selection is consulted only while not connected: a
// connected tunnel whose active mode is unknown or has no transport gives nothing, not the
// transport of a mode that may not be running.
std::optional<QString> QuilController::currentTransportId() const {
    if (m_activeMode) {
        if (auto transport = m_activeMode->transportId()) {
            return transport;
        }
    }
    if (m_state != TunnelState::connected) {
        if (const auto mode = selected()) {
            return mode->transportId();
        }
    }
    return std::nullopt;
}

// The transports the selected mode offers, in its own order, cut down to those this device can
// connect. If the mode offers A, B and C and only C and A are connectable, the result is A, C.
QStringList QuilController::availableTransportIds() const {
    QStringList ids;
    if (const auto mode = selected()) {
        for (const auto& id : mode->availableTransportIds()) {
            if (m_connectableTransports.contains(id)) {
                ids.append(id);
            }
        }
    }
    return ids;
}

bool QuilController::isTransportAvailable(const QString& transportId) const {
    return availableTransportIds().contains(transportId);
}

bool QuilController::canSelectTransport() const {
    if (!canSelect()) {
        return false;
    }
    const auto mode = selected();
    return mode && mode->hasManualTransport();
}

std::optional<QString> QuilController::chooseModes(const std::vector<VpnMode>& modes,
                                                   const std::optional<QString>& keep) const {
    return chooseModeId(modes, keep, m_showTechnicalModes);
}

// Picks from an owned snapshot passed in by the caller, combined with the current external one, so
// the choice can be made before the snapshot is stored. It bypasses the cache, and a
// SubscriptionException from combining reaches the caller.
std::optional<QString> QuilController::choose(const std::optional<SubscriptionSnapshot>& owned,
                                              const std::optional<QString>& keep) const {
    return chooseModes(combineModes(owned, m_externalSnapshot.get()), keep);
}

// The two kinds of control see different lists. An ordinary pick must be among the visible modes,
// while a logical one may name a hidden mode but is accepted only if it is smart or dynamic.
std::optional<VpnMode> QuilController::selectCandidate(const QString& modeId, bool logicalControl) const {
    for (const auto& mode : logicalControl ? modesOrNone() : visibleModes()) {
        if (mode.id() == modeId && (!logicalControl || isLogicalControlMode(mode))) {
            return mode;
        }
    }
    return std::nullopt;
}

QCoro::Task<void> QuilController::select(QString modeId) {
    co_await selectMode(std::move(modeId), false);
}

QCoro::Task<void> QuilController::selectLogical(QString modeId) {
    co_await selectMode(std::move(modeId), true);
}

// Picking the id that is already selected does nothing, not even a reconnect. The checks here
// spare a pointless operation; selectBody looks the mode up again, because the list can change
// before it runs.
QCoro::Task<void> QuilController::selectMode(QString modeId, bool logicalControl) {
    auto self = shared_from_this();
    if (!canSelect() || (m_selectedId && *m_selectedId == modeId) || !selectCandidate(modeId, logicalControl)) {
        co_return;
    }
    // Taken before the operation is handed over. The body compares this number after each wait
    // through holds() and stops touching the controller once a newer operation has claimed it.
    const auto generation = ++m_generation;
    // The lambda only calls a static coroutine that takes its arguments by value, so the coroutine
    // frame owns its copies and does not depend on the captures living on.
    Body body = [self, modeId, logicalControl, generation] {
        return selectBody(self, modeId, logicalControl, generation);
    };
    QString operation = QStringLiteral("select");
    co_await exclusive(std::move(body), std::move(operation), false);
}

QCoro::Task<void> QuilController::selectBody(std::shared_ptr<QuilController> self, QString modeId,
                                             bool logicalControl, std::uint64_t generation) {
    // Taken before anything changes, since the catch block needs the former selection and active
    // mode, and the users' reconnect needs the mode that was running.
    const auto previousId = self->m_selectedId;
    const auto previousActive = self->m_activeMode;
    const QString runningMode = self->logMode();
    const bool wasConnected = self->m_state == TunnelState::connected;
    const auto mode = self->selectCandidate(modeId, logicalControl);
    if (!mode) {
        co_return;
    }
    // Marks the point from which the new selection is kept. It turns true only after saving, and
    // the catch block reads it to decide whether m_selectedId goes back.
    bool committed = false;
    try {
        if (wasConnected) {
            // Checked only for a running tunnel. While disconnected, a mode whose transport cannot
            // be connected may still be selected and stored.
            requireModeTransport(*mode, self->m_connectableTransports);
        }
        std::optional<QString> intent;
        if (wasConnected) {
            self->m_quality.start();
            self->m_state = TunnelState::connecting;
            self->notify();
            VpnMode target = *mode;
            // Preparation comes before saving, so a target the gateway cannot prepare fails with
            // the old selection still stored. The intent it returns is handed on to
            // reconnectPrepared.
            intent = co_await self->m_gateway->prepareReconnect(std::move(target));
            if (!self->holds(generation)) {
                co_return;
            }
        }
        QString stored = modeId;
        co_await self->saveSelection(std::move(stored));
        if (!self->holds(generation)) {
            co_return;
        }
        self->m_selectedId = modeId;
        committed = true;
        if (!wasConnected) {
            co_return;
        }
        // The connection time and speeds belong to the tunnel about to be replaced and would
        // otherwise be shown for the new mode.
        self->m_connectedAt.reset();
        self->m_downloadMbps.reset();
        self->m_uploadMbps.reset();
        self->m_activeMode = mode;
        self->m_quality.start();
        // Set a second time because the waits above give other code a chance to change the state.
        self->m_state = TunnelState::connecting;
        self->notify();
        self->beginUsersReconnect(runningMode);
        VpnMode target = *mode;
        co_await self->m_gateway->reconnectPrepared(std::move(target), std::move(intent));
        // A tunnel that went down during the wait gets no active mode. Otherwise the mode is
        // written again, in case a report cleared it mid-reconnect.
        if (self->holds(generation) && !isDown(self->m_state)) {
            self->m_activeMode = mode;
        }
        self->endUsersReconnect();
    } catch (...) {
        // Also reached when the failure came before beginUsersReconnect, so endUsersReconnect has
        // to tolerate a call without its partner.
        self->endUsersReconnect();
        if (self->holds(generation)) {
            // The connecting state was announced here, not reported, so it is replaced by what the
            // core last said.
            self->m_state = self->m_coreTunnelState;
            if (self->m_state == TunnelState::connected) {
                self->m_activeMode = previousActive;
            } else if (isDown(self->m_state)) {
                // No tunnel runs any mode; the core's report that cleared it came mid-reconnect.
                self->m_activeMode.reset();
            }
            // Example: A runs and B is picked. If preparing fails, m_selectedId returns to A. If
            // the reconnect fails after the save, B stays selected, while A becomes active again
            // if the core is still connected.
            if (!committed) {
                self->m_selectedId = previousId;
            }
        }
        throw;
    }
}

// Writes the same id beside whichever snapshots exist. The owned store is awaited on copies,
// because the members can change during the wait; if it throws, the external store is not written.
QCoro::Task<void> QuilController::saveSelection(QString modeId) {
    auto self = shared_from_this();
    if (m_subscriptionStore && m_ownedSnapshot) {
        SubscriptionSnapshot snapshot = *m_ownedSnapshot;
        std::optional<QString> selectedId = modeId;
        auto store = m_subscriptionStore;
        co_await store->save(std::move(snapshot), std::move(selectedId));
    }
    if (m_externalStore && m_externalSnapshot) {
        m_externalStore->save(*m_externalSnapshot, modeId);
    }
}

// Ends in one of three ways: an unusable transport sets m_error without throwing, a different
// transport goes through transportBody, and the transport already in use merely turns automatic
// selection off.
QCoro::Task<void> QuilController::selectTransport(QString transportId) {
    auto self = shared_from_this();
    if (!canSelectTransport()) {
        co_return;
    }
    if (!kManualTransportIds.contains(transportId) || !isTransportAvailable(transportId)) {
        m_error = kTransportUnavailable;
        notify();
        co_return;
    }
    const bool connected = m_state == TunnelState::connected;
    // A running tunnel is compared by what it uses, an idle one by what is stored. Connected over
    // A with B stored, picking A is no change and picking B is one.
    const bool change = connected ? currentTransportId() != transportId : transportId != m_manualTransport.get();
    if (change) {
        const auto generation = ++m_generation;
        Body body = [self, transportId, generation] { return transportBody(self, transportId, generation); };
        QString operation = QStringLiteral("select");
        co_await exclusive(std::move(body), std::move(operation), true);
        co_return;
    }
    if (!m_automaticTransportSelection) {
        co_return;
    }
    co_await setAutomaticTransportSelection(false);
    // The call above can return without effect when selection is barred, so the flag is tested
    // again before a manual choice is reported.
    if (!m_automaticTransportSelection && m_state == TunnelState::connected && m_onTransportSelection) {
        m_onTransportSelection(transportId, QStringLiteral("manual"));
    }
}

QCoro::Task<void> QuilController::transportBody(std::shared_ptr<QuilController> self, QString transportId,
                                                std::uint64_t generation) {
    const auto previousActive = self->m_activeMode;
    const auto previousConnectedAt = self->m_connectedAt;
    const QString runningMode = self->logMode();
    const bool wasConnected = self->m_state == TunnelState::connected;
    const auto base = self->selected();
    if (!base) {
        co_return;
    }
    try {
        // Built from the selected mode, not from the running one.
        const VpnMode mode = base->withTransport(transportId);
        requireModeTransport(mode, self->m_connectableTransports);
        std::optional<QString> intent;
        if (wasConnected) {
            self->m_quality.start();
            self->m_state = TunnelState::connecting;
            self->notify();
            VpnMode target = mode;
            intent = co_await self->m_gateway->prepareReconnect(std::move(target));
            if (!self->holds(generation)) {
                co_return;
            }
        }
        QString stored = transportId;
        // Stores the transport and switches automatic selection off in one step. It comes after
        // preparation, so a refused target leaves the preferences alone.
        co_await self->saveTransportPreference(false, std::move(stored), true);
        // Only disposal stops the work here, not an outdated generation: the preference is already
        // stored and the two fields must agree with it. The generation is checked afterwards,
        // before the tunnel is touched.
        if (self->isDisposed()) {
            co_return;
        }
        self->m_automaticTransportSelection = false;
        self->m_manualTransport = transportId;
        self->notify();
        if (!self->holds(generation) || !wasConnected) {
            co_return;
        }
        self->m_connectedAt.reset();
        self->m_downloadMbps.reset();
        self->m_uploadMbps.reset();
        self->m_activeMode = mode;
        self->m_quality.start();
        self->m_state = TunnelState::connecting;
        self->notify();
        self->beginUsersReconnect(runningMode);
        VpnMode target = mode;
        co_await self->m_gateway->reconnectPrepared(std::move(target), std::move(intent));
        if (self->holds(generation) && !isDown(self->m_state)) {
            self->m_activeMode = mode;
            if (self->m_onTransportSelection) {
                self->m_onTransportSelection(transportId, QStringLiteral("manual"));
            }
        }
        self->endUsersReconnect();
    } catch (...) {
        self->endUsersReconnect();
        if (self->holds(generation)) {
            self->m_state = self->m_coreTunnelState;
            if (self->m_state == TunnelState::connected) {
                self->m_activeMode = previousActive;
                // The old time returns only if the field is still empty, so one set during the
                // reconnect is kept. The stored transport is not taken back: a failed reconnect
                // still leaves the new preference in force.
                if (!self->m_connectedAt) {
                    self->m_connectedAt = previousConnectedAt;
                }
            }
        }
        throw;
    }
}

// Changes the preference alone. It takes no new generation and does not reconnect.
QCoro::Task<void> QuilController::setAutomaticTransportSelection(bool enabled) {
    auto self = shared_from_this();
    if (!canSelect() || enabled == m_automaticTransportSelection) {
        co_return;
    }
    Body body = [self, enabled] { return automaticTransportBody(self, enabled); };
    QString operation = QStringLiteral("settings");
    co_await exclusive(std::move(body), std::move(operation), false);
}

QCoro::Task<void> QuilController::automaticTransportBody(std::shared_ptr<QuilController> self, bool enabled) {
    QString transport = self->m_manualTransport.get();
    // Turning automatic selection off pins the transport in use: if the tunnel runs over C and C
    // is available, C becomes the manual transport. Turning it on leaves the manual transport as
    // it was, and only the flag is written.
    if (!enabled) {
        const auto current = self->currentTransportId();
        if (current && self->availableTransportIds().contains(*current)) {
            transport = *current;
        }
    }
    QString written = transport;
    // Saved before the fields change, so a failed write leaves the controller as it was.
    co_await self->saveTransportPreference(enabled, std::move(written), !enabled);
    self->m_manualTransport = transport;
    self->m_automaticTransportSelection = enabled;
}

// Treats two writes as one: if either fails, the earlier values are written back. The rollback
// reads them from m_manualTransport and m_automaticTransportSelection, so callers must update
// those fields only after this returns.
QCoro::Task<void> QuilController::saveTransportPreference(bool automatic, QString transportId, bool writeTransport) {
    auto self = shared_from_this();
    auto store = m_preferenceStore;
    const auto preferences = m_preferences;
    ErrorPtr failure;
    try {
        if (writeTransport) {
            co_await preferences.saveTransport(store, transportId);
        }
        co_await preferences.saveAutomaticTransportSelection(store, automatic);
    } catch (...) {
        // The language forbids co_await inside a catch handler, so the exception is carried out of
        // it and the restoring writes happen below.
        failure = ErrorPtr::current();
    }
    if (!failure) {
        co_return;
    }
    // The fields still hold what was stored before; the first failure is the one reported.
    bool restoreFlag = true;
    if (writeTransport) {
        try {
            QString previous = m_manualTransport.get();
            co_await preferences.saveTransport(store, std::move(previous));
        } catch (...) {
            // If the old transport cannot be written back, the flag is not rewritten either.
            restoreFlag = false;
        }
    }
    if (restoreFlag) {
        try {
            co_await preferences.saveAutomaticTransportSelection(store, m_automaticTransportSelection);
        } catch (...) {
        }
    }
    failure.rethrow();
}

QCoro::Task<void> QuilController::setShowTechnicalModes(bool shown) {
    auto self = shared_from_this();
    if (!canSelect() || shown == m_showTechnicalModes) {
        co_return;
    }
    Body body = [self, shown] { return technicalModesBody(self, shown); };
    QString operation = QStringLiteral("settings");
    co_await exclusive(std::move(body), std::move(operation), false);
}

// The flag has to be set before choosing, because chooseModes reads it. Hiding technical modes can
// make the current selection ineligible, and a new one is then picked and saved. modes() throws
// here if the subscriptions cannot be combined.
QCoro::Task<void> QuilController::technicalModesBody(std::shared_ptr<QuilController> self, bool shown) {
    auto store = self->m_preferenceStore;
    co_await self->m_preferences.saveTechnicalModes(store, shown);
    self->m_showTechnicalModes = shown;
    const auto& all = self->modes();
    // With no modes to choose from, the old selection is kept rather than cleared.
    if (all.empty()) {
        co_return;
    }
    const auto chosen = self->chooseModes(all, self->m_selectedId);
    self->m_selectedId = chosen;
    if (chosen) {
        QString stored = *chosen;
        co_await self->saveSelection(std::move(stored));
    }
}

// Carries one automatic switch from the caller into its body. It is shared because the body
// outlives the lambda call, and the caller reads result after the operation ends; it stays false
// if the body never got going.
struct QuilController::Switch {
    VpnMode former;
    QString formerTransport;
    VpnMode candidate;
    QString transportId;
    std::optional<QString> intent;
    QString reason;
    Admission admit;
    std::uint64_t generation = 0;
    std::optional<QString> userId;
    bool result = false;
};

// A true result means the running tunnel was acted on, not that the new transport is in use: a
// switch that was rolled back to the former transport also gives true.
QCoro::Task<bool> QuilController::switchAutomaticTransport(QString transportId, std::optional<QString> intentRevision,
                                                           QString reason, Admission admit) {
    auto self = shared_from_this();
    const auto former = m_activeMode;
    const auto formerTransport = former ? former->transportId() : std::nullopt;
    if (!canSelectTransport() || !m_automaticTransportSelection || m_state != TunnelState::connected || !former ||
        !formerTransport || !former->hasManualTransport() || transportId == *formerTransport ||
        !isTransportAvailable(transportId)) {
        co_return false;
    }
    // The candidate derives from the running mode, not the selected one, so only the transport
    // differs. The user is recorded so that a change of account during the switch can be noticed.
    auto change = std::make_shared<Switch>(Switch{
        .former = *former,
        .formerTransport = *formerTransport,
        .candidate = former->withTransport(transportId),
        .transportId = transportId,
        .intent = std::move(intentRevision),
        .reason = std::move(reason),
        .admit = std::move(admit),
        .generation = ++m_generation,
        .userId = m_currentUserId ? m_currentUserId() : std::nullopt,
    });
    Body body = [self, change] { return switchBody(self, change); };
    QString operation = QStringLiteral("automatic-transport");
    co_await exclusive(std::move(body), std::move(operation), true);
    co_return change->result;
}

QCoro::Task<void> QuilController::switchBody(std::shared_ptr<QuilController> self, std::shared_ptr<Switch> change) {
    // The check below is handed to the gateway, so it holds the controller weakly and does not
    // prolong its life.
    std::weak_ptr<QuilController> weak = self;
    const NimbrelGateway::CurrencyCheck isCurrent = [weak, change] {
        const auto controller = weak.lock();
        if (!controller || !controller->holds(change->generation) || !controller->hasAccess()) {
            return false;
        }
        const auto userId = controller->m_currentUserId ? controller->m_currentUserId() : std::nullopt;
        return userId == change->userId;
    };
    const auto admitted = [&] { return !change->admit || change->admit(); };
    // The conditions tested before queuing are tested again, since the tunnel, the user or the
    // mode's configuration may have changed before the body's turn came.
    if (!isCurrent() || !admitted() || self->m_state != TunnelState::connected || !self->m_activeMode ||
        !sameMode(*self->m_activeMode, change->former)) {
        co_return;
    }
    // Throws before any state is touched, so nothing needs undoing.
    requireModeTransport(change->candidate, self->m_connectableTransports);
    self->m_state = TunnelState::connecting;
    self->m_reconnecting = true;
    self->notify();
    change->result = true;

    ErrorPtr failure;
    // Tells a failed replacement from a failed confirmation. The two are handled differently
    // below, although both fill failure.
    bool replacementFailed = false;
    bool replaced = false;
    try {
        // The call is made outside the co_await: g++ 12 destroys temporaries made inside it twice.
        auto replacement = self->m_gateway->reconnectTransport(change->candidate, change->intent, isCurrent,
                                                               change->admit);
        replaced = co_await std::move(replacement);
    } catch (...) {
        failure = ErrorPtr::current();
        replacementFailed = true;
    }
    if (!failure) {
        // Once outdated, the body clears its own reconnecting mark and leaves the state and active
        // mode to whoever took over.
        if (!isCurrent()) {
            self->m_reconnecting = false;
            co_return;
        }
        // The gateway declined without an error. Nothing is rolled back; the core's state is shown
        // again and the caller gets false.
        if (!replaced) {
            change->result = false;
            self->m_state = self->m_coreTunnelState;
            self->m_reconnecting = false;
            co_return;
        }
        try {
            // A tunnel that comes up without being confirmed counts as a failure and takes the
            // same way back as an exception.
            if (!co_await self->m_gateway->confirmTransport()) {
                throw SubscriptionException(kTransportUnconfirmed);
            }
        } catch (...) {
            failure = ErrorPtr::current();
        }
    }
    if (!failure) {
        if (isCurrent()) {
            self->m_activeMode = change->candidate;
            // Kept in memory only; this body writes no preference. The new value also lets the
            // mode list be rebuilt with this transport.
            self->m_manualTransport = change->transportId;
            if (self->m_onTransportSelection) {
                self->m_onTransportSelection(change->transportId, change->reason);
            }
        }
        self->m_reconnecting = false;
        co_return;
    }

    if (!isCurrent()) {
        self->m_reconnecting = false;
        co_return;
    }
    // A failed confirmation does not stop here even if the core is connected, because by then the
    // tunnel already runs over the candidate and has to be moved back.
    if (replacementFailed && self->m_coreTunnelState == TunnelState::connected) {
        // The replacement never took the running tunnel down: the former transport still carries it.
        change->result = false;
        self->m_state = TunnelState::connected;
        self->m_activeMode = change->former;
        self->m_reconnecting = false;
        co_return;
    }
    self->m_state = TunnelState::connecting;
    self->notify();
    bool restored = false;
    try {
        // Unlike the first call this passes no admission check, so the way back is not subject to
        // it.
        auto rollBack = self->m_gateway->reconnectTransport(change->former, change->intent, isCurrent);
        restored = co_await std::move(rollBack);
    } catch (...) {
        // The mark must be cleared before the exception leaves. The caller sees this error, not
        // the one that led to the rollback.
        self->m_reconnecting = false;
        throw;
    }
    if (!isCurrent()) {
        self->m_reconnecting = false;
        co_return;
    }
    if (!restored) {
        self->m_state = self->m_coreTunnelState;
        self->m_reconnecting = false;
        co_return;
    }
    self->m_activeMode = change->former;
    // Reported under its own reason, so a listener can tell a return to the former transport from
    // a fresh choice. m_manualTransport needs no repair, as it changes only on success.
    if (self->m_onTransportSelection) {
        self->m_onTransportSelection(change->formerTransport, QStringLiteral("recovery"));
    }
    self->m_reconnecting = false;
}

}  // namespace quil
