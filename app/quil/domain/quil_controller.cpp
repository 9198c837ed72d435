/*
 * Turns user requests and core reports into the tunnel state that the screens read. toggle() and
 * prepareToExit() hand a body to exclusive(), which holds m_busy while it runs and turns an
 * exception into a message; cancelling a connect goes round that gate. The bodies set m_state
 * ahead of the gateway's answer, while coreState() stores the reported state in both
 * m_coreTunnelState and m_state. m_generation ties them together: a connect remembers its number
 * and gives way once the number has moved on.
 */
#include "app/quil/domain/quil_controller.h"

#include "app/core/events/app_log.h"
#include "app/core/models/vpn_operation_failure.h"
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/http_external_subscription_source.h"
#include "app/quil/data/nimbrel_gateway.h"
#include "app/quil/data/subscription_source.h"
#include "app/quil/data/subscription_store.h"
#include "app/quil/domain/subscription_exception.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace quil {

namespace {

qint64 elapsedMs(const Clock& clock, MonoTime since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - since).count();
}

// A tunnel that is still disconnecting doesn't count as down, so its mode and start time stay
// until its end is reported.
bool isDown(TunnelState state) {
    return state == TunnelState::disconnected || state == TunnelState::failed;
}

// The OS error code of the root cause, read the way the event log reads it.
std::optional<std::int64_t> osErrorCode(const ErrorPtr& error) {
    const auto details = AppLog::errorDetails(error);
    const auto found = details.find("os_error_code");
    if (found == details.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

// The code counts only for a failure in one of the three listed stages; from another stage the
// same code gets a general message. An absent code equals neither number and gives false.
bool isOutOfSpace(const ErrorPtr& error) {
    const auto* failure = error.as<VpnOperationFailure>();
    if (failure == nullptr) {
        return false;
    }
    const auto stage = failure->stage();
    if (stage != VpnOperationStage::directories && stage != VpnOperationStage::profileInit &&
        stage != VpnOperationStage::profileWrite) {
        return false;
    }
    const auto code = osErrorCode(error);
    return code == 28 || code == 112;
}

// Converts bytes to megabits: 12,500,000 bytes per second gives 100. Negative, infinite and NaN
// rates become no value, while zero stays zero.
std::optional<double> mbps(std::optional<double> bytesPerSecond) {
    if (!bytesPerSecond || !std::isfinite(*bytesPerSecond) || *bytesPerSecond < 0) {
        return std::nullopt;
    }
    return *bytesPerSecond * 8 / 1'000'000;
}

}  // namespace

QString tunnelStateName(TunnelState state) {
    switch (state) {
        case TunnelState::disconnected: return QStringLiteral("disconnected");
        case TunnelState::connecting: return QStringLiteral("connecting");
        case TunnelState::connected: return QStringLiteral("connected");
        case TunnelState::disconnecting: return QStringLiteral("disconnecting");
        case TunnelState::failed: return QStringLiteral("failed");
    }
    return QStringLiteral("disconnected");
}

QString tunnelStateText(TunnelState state) {
    return QStringLiteral("TunnelState.") + tunnelStateName(state);
}

// The order decides where a mode fits several codes: an external mode that is also technical gives
// "external". A mode that matches no test gives "unknown", just like no mode.
QString logModeCode(const std::optional<VpnMode>& mode) {
    if (!mode) {
        return QStringLiteral("unknown");
    }
    if (mode->origin() == VpnModeOrigin::external) {
        return QStringLiteral("external");
    }
    if (mode->technical()) {
        return QStringLiteral("direct");
    }
    if (QuilLogicalModes::isSmart(*mode)) {
        return QStringLiteral("smart");
    }
    if (QuilLogicalModes::isDynamic(*mode)) {
        return QStringLiteral("dynamic");
    }
    if (QuilLogicalModes::isFrankfurtVelmor(*mode)) {
        return QStringLiteral("frankfurt");
    }
    return QStringLiteral("unknown");
}

void ConnectionQuality::start() {
    // connectBody() starts the watch and the core's "connecting" report calls this again; keeping
    // the first start makes the duration count from the user's request.
    if (!m_stopwatch) {
        m_stopwatch = m_clock->monotonicNow();
    }
    m_stoppedByUser = false;
}

// m_wasConnected is left as it is, because observe() needs it later to tell a connection the user
// ended from an attempt the user cancelled.
void ConnectionQuality::stop() {
    m_stoppedByUser = true;
    m_stopwatch.reset();
}

// A start at 0 ms and "connected" at 1500 ms give "success" with 1500. A later "disconnected"
// gives "manual" after stop() and "dropped" without it. "disconnecting" matches no branch, so it
// changes nothing and yields an empty observation.
ConnectionQuality::Observation ConnectionQuality::observe(const QString& stateName) {
    Observation observation;
    if (stateName == QStringLiteral("connecting")) {
        start();
    } else if (stateName == QStringLiteral("connected")) {
        if (m_stopwatch) {
            observation.durationMs = elapsedMs(*m_clock, *m_stopwatch);
            observation.quality = QStringLiteral("success");
        }
        m_stopwatch.reset();
        m_wasConnected = true;
        m_stoppedByUser = false;
    } else if (stateName == QStringLiteral("disconnected") || stateName == QStringLiteral("failed")) {
        if (m_stoppedByUser && m_wasConnected) {
            observation.quality = QStringLiteral("manual");
        } else if (m_stoppedByUser) {
            // A cancelled attempt is neither a drop nor a failure.
        } else if (m_wasConnected) {
            observation.quality = QStringLiteral("dropped");
        } else if (m_stopwatch) {
            observation.quality = QStringLiteral("failure");
        }
        m_stopwatch.reset();
        m_wasConnected = false;
    }
    return observation;
}

QuilController::QuilController(Inputs inputs, const Clock& clock, QObject* parent)
    : QuilControllerDisposal(parent),
      m_profileUrl(configurationUrl(inputs.profileUrl)),
      m_subscriptionSource(std::move(inputs.subscriptionSource)),
      m_subscriptionStore(std::move(inputs.subscriptionStore)),
      m_gateway(std::move(inputs.gateway)),
      m_stopMeasuring(std::move(inputs.stopMeasuring)),
      m_accessReady(std::move(inputs.accessReady)),
      m_currentUserId(std::move(inputs.currentUserId)),
      m_preferredTransport(std::move(inputs.preferredTransport)),
      m_preferences(inputs.preferences),
      m_preferenceStore(std::move(inputs.preferenceStore)),
      m_connectableTransports(NimbrelGateway::kConnectableTransports),
      m_externalSource(std::move(inputs.externalSource)),
      m_externalStore(std::move(inputs.externalStore)),
      m_clock(clock),
      m_quality(clock) {
    // Checked once here because the other methods use m_gateway without a null test.
    if (!m_gateway) {
        throw ArgumentError(QStringLiteral("The controller needs a gateway"));
    }
}

QuilController::~QuilController() = default;

// Only an explicit false blocks the user. A missing callback and an answer that isn't known yet
// both count as access.
bool QuilController::hasAccess() const {
    if (!m_accessReady) {
        return true;
    }
    const auto ready = m_accessReady();
    return !ready || *ready;
}

bool QuilController::failedStartNeedsStop() const {
    return m_gateway->failedStartNeedsStop() && m_state != TunnelState::connected &&
           m_state != TunnelState::connecting;
}

bool QuilController::canSelect() const {
    return hasAccess() && m_initialized && !m_busy && !failedStartNeedsStop() &&
           m_state != TunnelState::connecting && m_state != TunnelState::disconnecting;
}

// Access isn't asked for here, so a user who has lost it can still bring the tunnel down.
bool QuilController::canRetryDisconnect() const {
    return m_initialized && !m_busy && !isDisposed() && !m_cancelInFlight &&
           (m_state == TunnelState::disconnecting || failedStartNeedsStop());
}

bool QuilController::canToggle() const {
    if (canRetryDisconnect()) {
        return true;
    }
    if (!m_initialized || isDisposed() || m_cancelInFlight) {
        return false;
    }
    // Tested before m_busy because the running connect itself holds the gate; the other way round,
    // the power button could never cancel it.
    if (m_state == TunnelState::connecting) {
        return true;
    }
    if (m_busy) {
        return false;
    }
    if (m_state == TunnelState::connected || m_state == TunnelState::disconnecting) {
        return true;
    }
    // Only a tunnel that is down gets this far, so access and a connectable transport are required
    // for starting, not for stopping.
    const auto mode = selected();
    return hasAccess() && mode && isModeTransportAvailable(*mode, m_connectableTransports);
}

// The mode being run goes before the selected one, as the two can differ while the tunnel is up.
QString QuilController::logMode() const {
    return logModeCode(m_activeMode ? m_activeMode : selected());
}

void QuilController::notify() {
    if (!isDisposed()) {
        notifyListeners();
    }
}

// The first matching row wins, so the order matters: a settings failure gets the settings sentence
// even if a SubscriptionException caused it, and lack of space goes before the general connection
// sentences.
QuilController::FailureChoice QuilController::failureMessage(const ErrorPtr& error, const QString& operation,
                                                            bool connection, bool beganUp) const {
    if (operation == QStringLiteral("settings")) {
        return {kSettingsFailed};
    }
    const auto* subscription = error.as<SubscriptionException>();
    if ((operation == QStringLiteral("external-import") || operation == QStringLiteral("external-remove")) &&
        subscription == nullptr) {
        return {kExternalFailed};
    }
    if (isOutOfSpace(error)) {
        return {kNoSpace};
    }
    if (subscription != nullptr) {
        return {subscription->message()};
    }
    // The operation began with the tunnel up and the core has since reported it down, so the
    // disconnect itself worked and the failure came after it.
    if (beganUp && m_coreTunnelState == TunnelState::disconnected) {
        return {kStateNotSaved, true};
    }
    if (connection && m_state == TunnelState::disconnecting) {
        return {kDisconnectUnconfirmed, true};
    }
    if (connection) {
        return {kStartFailed};
    }
    if (!m_ownedSnapshot) {
        return {kModesNotLoaded};
    }
    return {kRefreshFailed};
}

QCoro::Task<void> QuilController::exclusive(Body body, QString operation, bool connection) {
    // No await lies between this test and setting m_busy, so on the one event loop two calls can't
    // both pass.
    if (m_busy) {
        co_return;
    }
    auto self = shared_from_this();
    // Read now, because the body moves m_state to disconnecting and the state at the start can't
    // be recovered afterwards.
    const bool beganUp =
        connection && (m_state == TunnelState::connected || m_state == TunnelState::disconnecting);
    const MonoTime started = m_clock.monotonicNow();
    AppLog::record(AppEvent::operationStart,
                   {.action = operation, .mode = logMode(), .state = tunnelStateName(m_state)});
    m_busy = true;
    m_error.reset();
    if (operation == QStringLiteral("settings")) {
        m_settingsError.reset();
    }
    notify();

    // Selecting a mode disturbs a measurement only when it will replace a running tunnel;
    // connection operations and disconnects stop measuring in any state.
    const bool stopsMeasuring = operation == QStringLiteral("select")
                                    ? m_state == TunnelState::connected
                                    : connection || operation == QStringLiteral("disconnect");
    ErrorPtr failure;
    try {
        bool run = true;
        if (stopsMeasuring && m_stopMeasuring) {
            co_await m_stopMeasuring();
            // The controller may have been disposed of during the await. The body is then skipped,
            // but the gate is still released below.
            run = !isDisposed();
        }
        if (run) {
            co_await body();
            AppLog::record(AppEvent::operationComplete, {.action = operation,
                                                         .mode = logMode(),
                                                         .state = tunnelStateName(m_state),
                                                         .durationMs = elapsedMs(m_clock, started)});
        }
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        AppLog::record(AppEvent::operationFailed, {.action = operation,
                                                   .mode = logMode(),
                                                   .state = tunnelStateName(m_state),
                                                   .durationMs = elapsedMs(m_clock, started),
                                                   .error = failure,
                                                   .stack = failure->trace()});
        // Chosen before the state is changed below, since the choice reads both m_state and
        // m_coreTunnelState.
        const auto choice = failureMessage(failure, operation, connection, beganUp);
        m_error = choice.message;
        if (operation == QStringLiteral("settings")) {
            m_settingsError = choice.message;
        }
        if (connection) {
            // If a disconnect throws while the core still reports connected, the screen goes back
            // from disconnecting to connected instead of showing a failure.
            if (choice.keepsCoreState || m_coreTunnelState == TunnelState::connected ||
                m_coreTunnelState == TunnelState::disconnecting) {
                m_state = m_coreTunnelState;
            } else {
                m_state = TunnelState::failed;
                // Passed without a failure text, and failed is not a state that clears m_error, so
                // the message set above stays.
                coreState(TunnelState::failed);
                m_activeMode.reset();
            }
        }
    }
    // Reached after success and failure alike, since the catch above lets nothing out; otherwise
    // the gate would stay closed for good.
    m_busy = false;
    notify();
}

QCoro::Task<void> QuilController::toggle() {
    auto self = shared_from_this();
    if (!canToggle()) {
        co_return;
    }
    // Runs outside exclusive(), which would drop the request while the connect holds m_busy.
    if (m_initialized && !isDisposed() && !m_cancelInFlight && m_state == TunnelState::connecting) {
        auto cancellation = SharedFuture<void>::fromTask(cancelConnect(self));
        m_cancelInFlight = cancellation;
        // A weak pointer, so the continuation alone doesn't keep the controller alive. It notifies
        // because the guards read m_cancelInFlight.
        std::weak_ptr<QuilController> weak = self;
        cancellation.then([weak] {
            if (auto controller = weak.lock()) {
                controller->m_cancelInFlight.reset();
                controller->notify();
            }
        });
        co_await cancellation;
    } else if (canRetryDisconnect()) {
        // Arguments of a co_await call are named first: g++ 12 destroys temporaries made inside
        // the expression twice.
        Body body = [self] { return retryDisconnectBody(self); };
        QString operation = QStringLiteral("disconnect");
        // Passes false for the connection flag, so a failure doesn't turn the state into failed;
        // retryDisconnectBody() sets the state itself.
        co_await exclusive(std::move(body), std::move(operation), false);
    } else {
        Body body = [self] { return toggleBody(self); };
        QString operation = QStringLiteral("toggle");
        co_await exclusive(std::move(body), std::move(operation), true);
    }
}

// Static and given the pointer by value, so the coroutine holds the controller itself and doesn't
// depend on the lambda that started it.
QCoro::Task<void> QuilController::toggleBody(std::shared_ptr<QuilController> self) {
    if (self->m_state == TunnelState::connected) {
        self->m_state = TunnelState::disconnecting;
        self->notify();
        // Must precede the gateway call: the core may report the end during it, and without this
        // mark that end would be classed as a drop.
        self->m_quality.stop();
        co_await self->m_gateway->disconnect();
        co_return;
    }
    co_await connectBody(std::move(self));
}

QCoro::Task<void> QuilController::connectBody(std::shared_ptr<QuilController> self) {
    auto mode = self->selected();
    if (!mode) {
        co_return;
    }
    const auto ids = self->availableTransportIds();
    // Changes only this attempt's copy of the mode. A preferred transport outside the available
    // ids is ignored, and m_manualTransport follows only when the core reports connected.
    if (self->m_automaticTransportSelection && mode->hasManualTransport() && self->m_preferredTransport) {
        const auto preferred = self->m_preferredTransport(*mode, ids);
        if (preferred && ids.contains(*preferred)) {
            mode = mode->withTransport(*preferred);
        }
    }
    // If this attempt gets number 5 and a cancellation raises the count to 6, holds(5) turns false
    // and the attempt's later failure is dropped.
    const auto generation = ++self->m_generation;
    self->m_activeMode = mode;
    self->m_quality.start();
    self->m_state = TunnelState::connecting;
    self->notify();
    // A listener can cancel or dispose during notify(), so this is checked before the gateway is
    // asked to connect.
    if (!self->holds(generation) || !self->hasAccess()) {
        co_return;
    }
    try {
        VpnMode target = *mode;
        co_await self->m_gateway->connect(std::move(target));
    } catch (...) {
        // A connect overtaken by a cancellation or a newer attempt drops its failure.
        if (!self->holds(generation)) {
            co_return;
        }
        throw;
    }
}

QCoro::Task<void> QuilController::cancelConnect(std::shared_ptr<QuilController> self) {
    // Raised before the disconnect, so a connect that fails because of it already counts as
    // overtaken and shows no message.
    ++self->m_generation;
    self->m_state = TunnelState::disconnecting;
    self->m_error.reset();
    self->notify();
    self->m_quality.stop();
    ErrorPtr failure;
    try {
        co_await self->m_gateway->disconnect();
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (!failure) {
        if (!self->isDisposed()) {
            // If the core has already reported this state, coreState() sees no change and records
            // no second event.
            self->coreState(TunnelState::disconnected);
        }
        co_return;
    }
    AppLog::record(AppEvent::operationFailed, {.action = QStringLiteral("disconnect"),
                                               .state = tunnelStateName(self->m_state),
                                               .error = failure,
                                               .stack = failure->trace()});
    if (self->isDisposed()) {
        co_return;
    }
    if (self->m_coreTunnelState == TunnelState::disconnected) {
        self->coreState(TunnelState::disconnected, kStateNotSaved);
    } else {
        // A core that still reports connected puts the display back there. Any other state becomes
        // disconnecting, which lets canRetryDisconnect() offer another attempt.
        self->coreState(self->m_coreTunnelState == TunnelState::connected ? TunnelState::connected
                                                                           : TunnelState::disconnecting,
                        kDisconnectUnconfirmed);
    }
}

QCoro::Task<void> QuilController::retryDisconnectBody(std::shared_ptr<QuilController> self) {
    self->m_quality.stop();
    try {
        co_await self->m_gateway->disconnect();
    } catch (...) {
        // Keeps the retry available, also when it began from a failed start. The wrapped sentence
        // reaches the user through failureMessage(), whose own disconnect rows need the connection
        // flag.
        self->m_state = TunnelState::disconnecting;
        throw SubscriptionException(kDisconnectUnconfirmed, ErrorPtr::current());
    }
    self->coreState(TunnelState::disconnected);
}

QCoro::Task<bool> QuilController::prepareToExit() {
    if (m_busy || isDisposed()) {
        co_return false;
    }
    auto self = shared_from_this();
    // exclusive() swallows failures and may skip the body, so this flag, set as the last step of
    // exitBody(), is the only sign of success.
    auto done = std::make_shared<bool>(false);
    Body body = [self, done] { return exitBody(self, done); };
    QString operation = QStringLiteral("disconnect");
    co_await exclusive(std::move(body), std::move(operation), true);
    co_return *done;
}

QCoro::Task<void> QuilController::exitBody(std::shared_ptr<QuilController> self, std::shared_ptr<bool> done) {
    // There is no test of the current state: the gateway is asked to disconnect even when the
    // tunnel is already down.
    self->m_state = TunnelState::disconnecting;
    self->notify();
    self->m_quality.stop();
    co_await self->m_gateway->disconnect();
    self->coreState(TunnelState::disconnected);
    *done = true;
}

void QuilController::coreState(TunnelState state, std::optional<QString> failure) {
    const TunnelState previous = m_coreTunnelState;
    const bool changed = state != previous;
    // During a reconnect the user asked for, the old tunnel going down is part of the same work,
    // so raising the number would make that work overtake itself.
    if (!m_reconnecting && changed &&
        (state == TunnelState::disconnected || state == TunnelState::disconnecting)) {
        ++m_generation;
    }
    if (changed) {
        // Has to run before observe(), because it may mark the end as the user's, and before
        // m_activeMode is cleared below, because logMode() reads it.
        const QString mode = takeRecordedMode(state);
        const auto observation = m_quality.observe(tunnelStateName(state));
        AppLog::record(AppEvent::connectionState, {.mode = mode,
                                                   .quality = observation.quality,
                                                   .state = tunnelStateName(state),
                                                   .durationMs = observation.durationMs});
    }
    m_coreTunnelState = state;
    if (state == TunnelState::connected) {
        // A repeated connected report keeps the first time.
        if (!m_connectedAt) {
            m_connectedAt = m_clock.now();
        }
        // Compares with previous because m_coreTunnelState already holds the new state; a repeated
        // report therefore doesn't announce the transport again.
        if (!m_reconnecting && m_activeMode && m_activeMode->hasManualTransport() &&
            previous != TunnelState::connected) {
            if (const auto transport = m_activeMode->transportId()) {
                // With automatic selection on, the transport that actually connected becomes the
                // one the mode list is set to.
                if (m_automaticTransportSelection && m_connectableTransports.contains(*transport)) {
                    m_manualTransport = *transport;
                }
                if (m_onTransportSelection) {
                    m_onTransportSelection(*transport, m_automaticTransportSelection ? QStringLiteral("initial")
                                                                                    : QStringLiteral("manual"));
                }
            }
        }
    }
    if (isDown(state)) {
        m_connectedAt.reset();
        m_activeMode.reset();
        m_downloadMbps.reset();
        m_uploadMbps.reset();
    }
    m_state = state;
    if (failure) {
        m_coreFailure = failure;
        m_error = failure;
    } else if (state == TunnelState::connected || state == TunnelState::disconnected) {
        // Clears only a message that came from the core. If the gate has since replaced it with a
        // different sentence, that one stays.
        if (m_error && m_error == m_coreFailure) {
            m_error.reset();
        }
        m_coreFailure.reset();
    }
    notify();
}

void QuilController::beginUsersReconnect(QString runningMode) {
    m_reconnecting = true;
    m_replacedMode = std::move(runningMode);
}

void QuilController::endUsersReconnect() {
    m_reconnecting = false;
    m_replacedMode.reset();
}

QString QuilController::takeRecordedMode(TunnelState state) {
    if (!m_replacedMode) {
        return logMode();
    }
    // The mark is kept here, since the report of the old tunnel's end is still to come and needs
    // the same mode code.
    if (state == TunnelState::disconnecting) {
        return *m_replacedMode;
    }
    if (isDown(state)) {
        // The user asked for this end, as with their own disconnect: support must not read it
        // as a lost tunnel.
        m_quality.stop();
        // Reads and clears the mark in one step, so the next report already carries the new mode.
        return *std::exchange(m_replacedMode, std::nullopt);
    }
    // The new tunnel is on its way; the old one's end went unreported.
    m_replacedMode.reset();
    return logMode();
}

// Judged by the displayed state, so rates arriving after the user pressed disconnect are cleared
// even if the core still reports connected.
void QuilController::traffic(std::optional<double> downloadBytesPerSecond, std::optional<double> uploadBytesPerSecond) {
    if (m_state != TunnelState::connected) {
        m_downloadMbps.reset();
        m_uploadMbps.reset();
        return;
    }
    m_downloadMbps = mbps(downloadBytesPerSecond);
    m_uploadMbps = mbps(uploadBytesPerSecond);
}

}  // namespace quil
