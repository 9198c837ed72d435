/*
 * Keeps transport measurements open until a test completes them. Each measuring call stores its
 * arguments with a completer and awaits it, so the test finds the call in the deque and decides
 * its result; `dispose` completes them with empty results. Cancels can be held in the same way.
 */
#include "tests/support/fake_transport_quality_source.h"

namespace quil::test {

QCoro::Task<TransportQualityMap> FakeTransportQualitySource::measure(VpnMode mode, ResultCallback onResult) {
    Completer<TransportQualityMap> result;
    m_measurements.push_back({std::move(mode), std::move(onResult), result});
    co_return co_await result.future();
}

QCoro::Task<std::optional<ConnectedTransportMeasurements>> FakeTransportQualitySource::measureConnected(
    VpnMode mode, QStringList transports) {
    Completer<std::optional<ConnectedTransportMeasurements>> result;
    m_connected.push_back({std::move(mode), std::move(transports), result});
    co_return co_await result.future();
}

QCoro::Task<void> FakeTransportQualitySource::cancel() {
    ++m_cancels;
    if (!m_holdCancels) {
        co_return;
    }
    Completer<void> done;
    m_heldCancels.push_back(done);
    co_await done.future();
}

void FakeTransportQualitySource::dispose() {
    m_disposed = true;
    for (auto& measurement : m_measurements) {
        measurement.result.complete(TransportQualityMap{});
    }
    for (auto& measurement : m_connected) {
        measurement.result.complete(std::nullopt);
    }
}

void FakeTransportQualitySource::releaseCancels() {
    // Cleared first, so a cancel started by resumed code completes at once; the exchange empties
    // the list, so a later release does not meet these completers again.
    m_holdCancels = false;
    for (auto& done : std::exchange(m_heldCancels, {})) {
        done.complete();
    }
}

}  // namespace quil::test
