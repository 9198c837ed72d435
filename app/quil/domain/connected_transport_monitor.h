#pragma once

#include "app/core/async/stream.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/auto_transport_selection.h"
#include "app/quil/domain/monitored_connection.h"
#include "app/quil/domain/transport_network.h"
#include "app/quil/domain/transport_quality.h"
#include "app/quil/domain/transport_quality_source.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace quil {

class TransportQualityController;

// Watches the transports of the connected mode over the connected network path: a check 8 s
// after the connection (or any change of user, mode, state or network), then every 120 s, with
// one quick re-check after 18 s when the transport in use got no probe through. Each check goes
// to the quality controller and the checks report; its samples feed the automatic selection
// policy, and a decision is handed to the controller's automatic switch, at most once per
// cool-down (120 s after a fallback, 300 s after a faster transport). Also reports which
// transport is in use and why, and re-reports a transport kept for an hour as "retained".
//
// Round times, the cool-downs and the selection memory are points of the monotonic clock, so a
// wall-clock jump neither ages nor renews them; only the reports' times are wall time.
//
// A session generation, raised by every reset, drops the result of a check overtaken by a change;
// a network generation, raised by every network change, lets the controller stop a switch that
// the network overtook. Made through std::make_shared (a check holds it alive while it runs);
// used on the app's event loop only. Lives with the controller; `dispose` before the upload its
// reports go to.
class ConnectedTransportMonitor final : public std::enable_shared_from_this<ConnectedTransportMonitor> {
public:
    // One connected check: the qualities, and the transports in the order they were measured.
    using ChecksReport = std::function<void(WallTime time, TransportNetwork network, const TransportQualityMap& qualities,
                                            const QStringList& order)>;
    using SelectionReport =
        std::function<void(WallTime time, TransportNetwork network, const QString& transportId, const QString& reason)>;

    static constexpr std::chrono::seconds kFirstCheck{8};
    static constexpr std::chrono::seconds kBusyRetry{8};
    static constexpr std::chrono::seconds kInterval{120};
    static constexpr std::chrono::seconds kQuickRetry{18};
    static constexpr std::chrono::seconds kSampleWindow{180};
    static constexpr std::chrono::seconds kFallbackCoolDown{120};
    static constexpr std::chrono::seconds kFastestCoolDown{300};
    static constexpr std::chrono::hours kRetainedInterval{1};

    struct Inputs {
        std::shared_ptr<MonitoredConnection> controller;
        // Shared with the quality controller, which owns it.
        std::shared_ptr<TransportQualitySource> source;
        // Optional.
        std::shared_ptr<TransportQualityController> quality;
        // Optional; the wiring passes the observation upload's `checks` and `selection`.
        ChecksReport checksReport;
        SelectionReport selectionReport;
    };

    // Listens to the source's network changes and to the controller, installs the selection
    // callback, and looks at the controller once.
    ConnectedTransportMonitor(Inputs inputs, const Clock& clock, Scheduler& scheduler);
    ~ConnectedTransportMonitor();
    ConnectedTransportMonitor(const ConnectedTransportMonitor&) = delete;
    ConnectedTransportMonitor& operator=(const ConnectedTransportMonitor&) = delete;

    // Stops listening, removes the selection callback and cancels a running check. Idempotent.
    void dispose();

    // Read by tests and the wiring's observer.
    bool measuring() const { return m_measuring; }
    TransportNetwork network() const { return m_network; }

private:
    using SessionKey = std::pair<std::optional<QString>, QString>;
    // (user id, mode fingerprint, transport id).
    using SelectionKey = std::tuple<std::optional<QString>, QString, QString>;
    struct Check;

    std::optional<VpnMode> activeMode() const;
    void update();
    void schedule(Duration delay);
    void reset();
    void networkChanged();
    void selection(const QString& transportId, const QString& reason);

    static QCoro::Task<void> measure(std::shared_ptr<ConnectedTransportMonitor> self);
    // Steps of one check after it began; gives the delay of the next one.
    static QCoro::Task<Duration> runCheck(std::shared_ptr<ConnectedTransportMonitor> self, Check check);
    bool isValid(const Check& check) const;
    std::optional<AutoTransportChange> recordRound(const Check& check, const ConnectedTransportMeasurements& result,
                                                   MonoTime now);

    std::shared_ptr<MonitoredConnection> m_controller;
    std::shared_ptr<TransportQualitySource> m_source;
    std::shared_ptr<TransportQualityController> m_quality;
    ChecksReport m_checksReport;
    SelectionReport m_selectionReport;
    const Clock& m_clock;
    Scheduler& m_scheduler;
    Subscription m_networkChanges;
    Subscription m_controllerChanges;

    std::vector<AutoTransportSample> m_samples;
    std::map<SelectionKey, MonoTime> m_selectionMemory;
    Timer m_timer;
    std::optional<SessionKey> m_sessionKey;
    TransportNetwork m_network = TransportNetwork::unknown;
    std::optional<MonoTime> m_lastSwitch;
    std::uint64_t m_sessionGeneration = 0;
    std::uint64_t m_networkGeneration = 0;
    bool m_measuring = false;
    bool m_disposed = false;
    bool m_quickRetry = false;
};

}  // namespace quil
