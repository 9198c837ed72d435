#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/async/stream.h"
#include "app/core/state/change_notifier.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/transport_quality.h"
#include "app/quil/domain/transport_quality_source.h"
#include "app/quil/domain/vpn_mode.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quil {

// The measured quality of each transport of a mode, and the transport a connect should start
// with. Two maps, each valid for 180 s: the idle map, measured through the source's probe
// sessions while the tunnel is down, for one mode key (every transport of a mode shares it); and
// the connected map, handed in by the connected transport monitor for the connected mode. While a
// connected session is set only the connected map counts. Every change replaces a map and
// notifies; a network change empties both.
//
// A generation, raised by every clearing of the idle state and by `stopMeasuring`, makes the
// results of an overtaken measurement arrive nowhere. Ages are taken on the monotonic clock, so a
// wall-clock jump neither keeps nor drops a map. Owns its source and disposes of it with itself.
// Made through std::make_shared (measurements hold it alive while they run); used on the app's
// event loop only. After `dispose` every call is ignored.
class TransportQualityController final : public ChangeNotifier,
                                         public std::enable_shared_from_this<TransportQualityController> {
    Q_OBJECT
public:
    static constexpr auto kValidity = std::chrono::seconds(180);

    TransportQualityController(std::shared_ptr<TransportQualitySource> source, Clock& clock, Scheduler& scheduler,
                               QObject* parent = nullptr);

    // The source this controller owns; the connected transport monitor measures through it too.
    const std::shared_ptr<TransportQualitySource>& source() const { return m_source; }
    // An idle measurement runs.
    bool measuring() const { return m_measuring; }
    std::uint64_t generation() const { return m_generation; }

    // Clears everything and measures the mode's transports afresh; entries arrive one by one.
    // A mode without transport choice only clears. Never fails.
    SharedFuture<void> refresh(std::optional<VpnMode> mode);
    // The measurements valid for `mode` now: while a connected session is set, those of the
    // connected mode; otherwise the idle ones of its key. Empty when there are none.
    TransportQualityMap forMode(const std::optional<VpnMode>& mode) const;
    // The best of `candidates` by the idle measurement of `mode`; absent while connected, without
    // measurements or without candidates. Unmeasured candidates count as unknown; ties go to the
    // mode's current transport, then to the candidates' order.
    std::optional<QString> preferredInitialTransport(const VpnMode& mode, const QStringList& candidates) const;
    // Ends a running idle measurement; what it already reported stays.
    SharedFuture<void> stopMeasuring();
    // Empties both maps and cancels a running measurement.
    void clear();

    // Whether the tunnel is connected, and with which mode; a change of either empties the
    // connected map.
    void setConnectedSession(bool connected, const std::optional<VpnMode>& mode);
    // Replaces the connected map with those of `qualities` that `mode` offers, when `mode` is the
    // connected one; nothing happens when none of them is offered.
    void acceptConnectedMeasurements(const VpnMode& mode, const TransportQualityMap& qualities);
    void invalidateConnectedMeasurements();

protected:
    void disposed() override;

private:
    static QCoro::Task<void> runRefresh(std::shared_ptr<TransportQualityController> self, VpnMode mode, QString key);
    static QCoro::Task<void> runStop(std::shared_ptr<TransportQualityController> self);

    // The key shared by every transport of a mode: its fingerprint without automatic candidates
    // and with the default transport; absent for a mode without transport choice.
    static std::optional<QString> keyOf(const std::optional<VpnMode>& mode);
    bool isFresh(const std::optional<MonoTime>& since) const;
    void clearIdle();
    void clearConnected();
    void expireIdle();
    // Starts the source's cancel without waiting for it.
    void cancelSource();

    std::shared_ptr<TransportQualitySource> m_source;
    Clock& m_clock;
    Scheduler& m_scheduler;
    Subscription m_network;

    TransportQualityMap m_idle;
    std::optional<QString> m_idleKey;
    std::optional<MonoTime> m_idleTime;
    Timer m_idleTimer;

    bool m_connected = false;
    std::optional<QString> m_connectedFingerprint;
    std::optional<MonoTime> m_connectedTime;
    Timer m_connectedTimer;
    TransportQualityMap m_connectedMap;

    std::uint64_t m_generation = 0;
    bool m_measuring = false;
};

}  // namespace quil
