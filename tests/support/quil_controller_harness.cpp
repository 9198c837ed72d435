/*
 * Puts a real controller over a fake gateway, a fake clock, in-memory preferences and file stores
 * in a temporary folder. A test normally builds the harness, seeds it, then drives it through the
 * wrappers, which run each operation to its end. Held selections are the exception: they stay open
 * between two calls so that the state in the middle can be examined. The access class writes
 * controller members directly, for states that would be hard to reach through operations.
 */
#include "tests/support/quil_controller_harness.h"

#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/http_external_subscription_source.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fixtures.h"

#include <QTimeZone>

namespace quil::test {

// All three members are set before the single notification, so a listener does not see the new
// snapshot with the old selection.
void QuilControllerTestAccess::seed(QuilController& controller, std::optional<SubscriptionSnapshot> owned,
                                    std::optional<QString> selectedId, bool initialized) {
    controller.m_ownedSnapshot = std::move(owned);
    controller.m_selectedId = std::move(selectedId);
    controller.m_initialized = initialized;
    controller.notify();
}

// Changes only the stored state and notifies; the gateway is not involved, and neither is whatever
// coreState does on a real report.
void QuilControllerTestAccess::setState(QuilController& controller, TunnelState state) {
    controller.m_state = state;
    controller.notify();
}

// Unlike the other setters here this one does not notify, so listeners learn of the change only at
// the next notification.
void QuilControllerTestAccess::setAutomaticTransportSelection(QuilController& controller, bool enabled) {
    controller.m_automaticTransportSelection = enabled;
}

void QuilControllerTestAccess::seedExternal(QuilController& controller,
                                            std::optional<ExternalSubscriptionSnapshot> external) {
    controller.m_externalSnapshot = std::move(external);
    controller.notify();
}

// The id is stored as given, with no check here that the selected mode offers such a transport.
void QuilControllerTestAccess::setManualTransport(QuilController& controller, QString transportId) {
    controller.m_manualTransport = std::move(transportId);
    controller.notify();
}

void QuilControllerTestAccess::setShowTechnicalModes(QuilController& controller, bool shown) {
    controller.m_showTechnicalModes = shown;
    controller.notify();
}

bool QuilControllerTestAccess::reconnecting(const QuilController& controller) {
    return controller.m_reconnecting;
}

std::optional<QString> QuilControllerTestAccess::chooseModes(const QuilController& controller,
                                                             const std::vector<VpnMode>& modes,
                                                             const std::optional<QString>& keep) {
    return controller.chooseModes(modes, keep);
}

std::uint64_t QuilControllerTestAccess::generation(const QuilController& controller) {
    return controller.m_generation;
}

// Passes the body to the controller's own gate, so a test can occupy it with a task of its
// choosing and see how other operations behave meanwhile.
QCoro::Task<void> QuilControllerTestAccess::exclusive(QuilController& controller,
                                                      std::function<QCoro::Task<void>()> body, QString operation,
                                                      bool connection) {
    return controller.exclusive(std::move(body), std::move(operation), connection);
}

// The initialisers rely on the order of the members in the class: the snapshot reads the fake
// clock and both stores use the folder, so those two must stay declared ahead of them. The fetch
// time is taken from that clock, in whole milliseconds, which makes the fixture count as just
// fetched.
QuilControllerHarness::QuilControllerHarness(Options options)
    : snapshot(parseSubscription(appApiProfileUrl(), fixtureText(QStringLiteral("subscriptions/service_full.txt")),
                                 kCurrentCatalogRevision,
                                 QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    clock.now().time_since_epoch())
                                                                    .count(),
                                                                QTimeZone::utc()))),
      store(std::make_shared<FileSubscriptionStore>(folder.path())),
      externalStore(std::make_shared<FileExternalSubscriptionStore>(folder.path())) {
    // The stores, gateway and preferences are shared with the controller, so a test can script or
    // inspect the same objects it uses. When the options bring no external source, a real HTTP one
    // is created.
    QuilController::Inputs inputs{
        .subscriptionSource = std::move(options.subscriptionSource),
        .subscriptionStore = store,
        .externalSource = options.externalSource ? std::move(options.externalSource)
                                                 : std::make_shared<HttpExternalSubscriptionSource>(),
        .externalStore = externalStore,
        .gateway = gateway,
        .preferenceStore = preferences,
        .profileUrl = appApiProfileUrl(),
        .stopMeasuring = std::move(options.stopMeasuring),
        .accessReady = std::move(options.accessReady),
        .currentUserId = std::move(options.currentUserId),
        .preferredTransport = std::move(options.preferredTransport),
    };
    controller = std::make_shared<QuilController>(std::move(inputs), clock);
}

// Returns a reference into the harness's snapshot, so it must not be kept after that snapshot is
// replaced. A fixture without a suitable mode throws, which points at the fixture rather than at
// the test.
const VpnMode& QuilControllerHarness::transportMode() const {
    for (const auto& mode : snapshot.modes) {
        if (mode.hasManualTransport()) {
            return mode;
        }
    }
    throw StateError(QStringLiteral("the subscription fixture has no mode with a transport choice"));
}

const VpnMode& QuilControllerHarness::serverMode() const {
    for (const auto& mode : snapshot.modes) {
        if (QuilLogicalModes::isFrankfurtVelmor(mode)) {
            return mode;
        }
    }
    throw StateError(QStringLiteral("the subscription fixture has no Frankfurt Velmor mode"));
}

void QuilControllerHarness::connect() {
    settle(controller->toggle());
    // The fake gateway does not speak for the core, so the connected report is delivered by hand
    // once the toggle has settled.
    controller->coreState(TunnelState::connected);
}

void QuilControllerHarness::select(const QString& modeId) {
    settle(controller->select(modeId));
}

void QuilControllerHarness::selectLogical(const QString& modeId) {
    settle(controller->selectLogical(modeId));
}

void QuilControllerHarness::selectTransport(const QString& transportId) {
    settle(controller->selectTransport(transportId));
}

void QuilControllerHarness::setAutomaticTransportSelection(bool enabled) {
    settle(controller->setAutomaticTransportSelection(enabled));
}

void QuilControllerHarness::setShowTechnicalModes(bool shown) {
    settle(controller->setShowTechnicalModes(shown));
}

SharedFuture<void> QuilControllerHarness::startHeldSelect(const QString& modeId) {
    // The hold has to be queued before the selection starts; otherwise the gateway would answer at
    // once and there would be no middle state to look at.
    gateway->reconnectPreparedScript.enqueueHold();
    // Settling would not work here, because the task cannot end until finishReconnect releases it.
    // Draining instead carries it as far as it can go.
    auto selection = startTask(controller->select(modeId));
    FakeClock::drain();
    return selection;
}

void QuilControllerHarness::finishReconnect() {
    gateway->reconnectPreparedScript.releaseNext(Unit{});
    // Lets the selection resume after the released answer before the core reports the connection.
    FakeClock::drain();
    controller->coreState(TunnelState::connected);
}

// Replaces the external snapshot in memory and writes nothing to the external store. The update
// time is fixed at 15 January 2027, 08:00 UTC, and does not follow the fake clock.
void QuilControllerHarness::importServers(const QStringList& links) {
    ExternalSubscriptionSnapshot external{.url = QStringLiteral("https://servers.example.org/sub"),
                                          .modes = parseExternalLinks(links, false, QStringLiteral("imported")),
                                          .updatedAt = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC)};
    QuilControllerTestAccess::seedExternal(*controller, std::move(external));
}

void QuilControllerHarness::recordTransportSelections() {
    // The callback keeps a pointer to the harness, so the controller must not report selections
    // after the harness is gone.
    controller->setOnTransportSelection([this](const QString& id, const QString& reason) {
        transportSelections.emplace_back(id, reason);
    });
}

void QuilControllerHarness::seed(std::optional<QString> selectedId) {
    const QString id = selectedId ? *selectedId : transportMode().id();
    // Saved before the start, since the controller takes its snapshot and selection from this
    // cache.
    store->saveNow(snapshot, id);
    if (controller->initialized()) {
        // The start runs once: a later seed puts the fixture and the selection back directly.
        QuilControllerTestAccess::seed(*controller, snapshot, id);
        return;
    }
    const auto started = controller->initialize();
    FakeClock::drain();
    // A start that is still waiting after the drain is reported as an error at once, so the test
    // neither hangs nor goes on with a controller that is half ready.
    if (!started.isReady() || !controller->initialized()) {
        throw StateError(QStringLiteral("the controller did not start over the cached fixture"));
    }
    // Only the selection is forced: the snapshot passed back is the one the controller loaded
    // itself, so what came through the cache stays in use.
    if (controller->selectedId() != id) {
        // The start's selection rule passes over a technical mode; tests that seed one keep it.
        QuilControllerTestAccess::seed(*controller, controller->ownedSnapshot(), id);
    }
}

}  // namespace quil::test
