#pragma once

#include "app/core/async/shared_future.h"
#include "app/quil/domain/transport_quality_source.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace quil::test {

// A transport quality source the test drives. Every `measure` and `measureConnected` is
// recorded and stays pending until the test finishes it; the test can report single transports
// through the callback of a pending measurement meanwhile, as the real source does when a
// transport is done. `cancel` is counted and completes at once unless the test holds it; it
// leaves pending measurements to the test, so a test can show what a late result does.
// Network changes are pushed by the test.
class FakeTransportQualitySource final : public TransportQualitySource {
public:
    struct Measurement {
        VpnMode mode;
        ResultCallback onResult;
        Completer<TransportQualityMap> result;
    };
    struct ConnectedMeasurement {
        VpnMode mode;
        QStringList transports;
        Completer<std::optional<ConnectedTransportMeasurements>> result;
    };

    QCoro::Task<TransportQualityMap> measure(VpnMode mode, ResultCallback onResult = {}) override;
    QCoro::Task<std::optional<ConnectedTransportMeasurements>> measureConnected(VpnMode mode,
                                                                              QStringList transports) override;
    QCoro::Task<void> cancel() override;
    // Ends every pending measurement empty, as the real source's cancel does.
    void dispose() override;
    Stream<Unit> networkChanges() override { return m_network.stream(); }

    std::deque<Measurement>& measurements() { return m_measurements; }
    std::deque<ConnectedMeasurement>& connectedMeasurements() { return m_connected; }
    std::size_t cancels() const { return m_cancels; }
    bool disposed() const { return m_disposed; }
    bool hasNetworkListener() const { return m_network.hasListener(); }

    // Later cancels stay pending until `releaseCancels`.
    void holdCancels() { m_holdCancels = true; }
    void releaseCancels();

    void changeNetwork() { m_network.add(unit); }
    void failNetwork(ErrorPtr error) { m_network.addError(error); }

private:
    // Deques, so a test may keep a reference to a pending one while others arrive.
    std::deque<Measurement> m_measurements;
    std::deque<ConnectedMeasurement> m_connected;
    std::size_t m_cancels = 0;
    bool m_disposed = false;
    bool m_holdCancels = false;
    std::vector<Completer<void>> m_heldCancels;
    StreamController<Unit> m_network;
};

}  // namespace quil::test
