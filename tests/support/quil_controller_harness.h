#pragma once

#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/http_external_subscription_source.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/data/subscription_source.h"
#include "app/quil/domain/quil_controller.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_nimbrel_gateway.h"
#include "tests/support/in_memory_key_value_store.h"

#include <QTemporaryDir>

#include <utility>
#include <vector>

#include <functional>
#include <memory>
#include <optional>

namespace quil::test {

// Reaches the controller's state that its own operations don't set yet (the stored choices of
// initialisation) and its gate, for tests.
class QuilControllerTestAccess {
public:
    static void seed(QuilController& controller, std::optional<SubscriptionSnapshot> owned,
                     std::optional<QString> selectedId, bool initialized = true);
    static void setState(QuilController& controller, TunnelState state);
    static void setAutomaticTransportSelection(QuilController& controller, bool enabled);
    static void seedExternal(QuilController& controller, std::optional<ExternalSubscriptionSnapshot> external);
    static void setManualTransport(QuilController& controller, QString transportId);
    static void setShowTechnicalModes(QuilController& controller, bool shown);
    static bool reconnecting(const QuilController& controller);
    static std::optional<QString> chooseModes(const QuilController& controller, const std::vector<VpnMode>& modes,
                                              const std::optional<QString>& keep);
    static std::uint64_t generation(const QuilController& controller);
    static QCoro::Task<void> exclusive(QuilController& controller, std::function<QCoro::Task<void>()> body,
                                       QString operation, bool connection);
};

// A controller over a scripted gateway, for the controller's and the screens' tests: the modes of
// the service's subscription fixture, an in-memory preference store, real file caches in a
// temporary folder and a fake clock. `seed` makes it initialised with the fixture's snapshot and
// a selected mode.
class QuilControllerHarness {
public:
    struct Options {
        QuilController::AccessReady accessReady;
        QuilController::StopMeasuring stopMeasuring;
        QuilController::PreferredTransport preferredTransport;
        QuilController::CurrentUserId currentUserId;
        // The subscriptions' sources; without the owned one every fetch of it fails.
        std::shared_ptr<SubscriptionSource> subscriptionSource;
        std::shared_ptr<HttpExternalSubscriptionSource> externalSource;
    };

    QuilControllerHarness() : QuilControllerHarness(Options{}) {}
    explicit QuilControllerHarness(Options options);

    // The fixture's snapshot, fetched now, cached with `selectedId` (the first mode with a manual
    // transport when none is given), and the controller started over that cache. The selection
    // is `selectedId` even where the start's rule would pass over it (a technical mode); once
    // started, the snapshot and the selection are put back directly.
    void seed(std::optional<QString> selectedId = std::nullopt);
    // The fixture's first mode that offers a choice of transports.
    const VpnMode& transportMode() const;
    // The fixture's mode that is a server of the service (Frankfurt Velmor), without a transport
    // choice.
    const VpnMode& serverMode() const;

    // Scripts for the screens' tests. Each runs the controller's operation to its end through the
    // scripted gateway (which answers at once unless the test queued something else).
    //
    // Connects the selected mode and has the core report it connected.
    void connect();
    void select(const QString& modeId);
    void selectLogical(const QString& modeId);
    void selectTransport(const QString& transportId);
    void setAutomaticTransportSelection(bool enabled);
    void setShowTechnicalModes(bool shown);
    // While connected: starts selecting `modeId` with its reconnect held (the state connecting,
    // the gate busy) until `finishReconnect`.
    SharedFuture<void> startHeldSelect(const QString& modeId);
    // Lets the held reconnect end and has the core report the new mode connected.
    void finishReconnect();
    // An imported subscription with one server per link.
    void importServers(const QStringList& links);
    // The transports told to `onTransportSelection`, as (id, reason), oldest first; recorded once
    // `recordTransportSelections` installed the recorder.
    void recordTransportSelections();
    std::vector<std::pair<QString, QString>> transportSelections;

    FakeClock clock;
    QTemporaryDir folder;
    std::shared_ptr<FakeNimbrelGateway> gateway = std::make_shared<FakeNimbrelGateway>();
    std::shared_ptr<InMemoryKeyValueStore> preferences = std::make_shared<InMemoryKeyValueStore>();
    SubscriptionSnapshot snapshot;
    std::shared_ptr<FileSubscriptionStore> store;
    std::shared_ptr<FileExternalSubscriptionStore> externalStore;
    std::shared_ptr<QuilController> controller;
};

}  // namespace quil::test
