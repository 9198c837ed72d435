#pragma once

#include "app/core/async/stream.h"
#include "app/core/utils/result.h"
#include "app/quil/domain/transport_network.h"
#include "app/quil/domain/transport_quality.h"
#include "app/quil/domain/vpn_mode.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quil {

// What one check of the connected network path found.
struct ConnectedTransportMeasurements {
    TransportNetwork network = TransportNetwork::unknown;
    // The path's identity, "/" and the server address it reached: the same text means the same
    // path.
    QString pathKey;
    // The operation intent the host reported for the path.
    std::optional<QString> intent;
    TransportQualityMap qualities;
};

// Measures the transports of a mode, one short probe session at a time, and tells when the
// network changed. A new measurement or `cancel` overtakes the one running: it stops at its next
// check and gives an empty result. Nothing a single transport does wrong leaves a measurement; it
// just has no entry. Made through std::make_shared; its work holds it alive while it runs.
class TransportQualitySource {
public:
    // Called as each transport finishes, while its measurement is still current.
    using ResultCallback = std::function<void(const QString& transport, const TransportQuality& quality)>;

    virtual ~TransportQualitySource() = default;

    // The mode's measurable transports while the tunnel is down.
    virtual QCoro::Task<TransportQualityMap> measure(VpnMode mode, ResultCallback onResult = {}) = 0;
    // `transports` of the connected mode over the connected path; absent when the mode offers no
    // transport choice, the path cannot be read or changed during the check, or nothing could be
    // measured.
    virtual QCoro::Task<std::optional<ConnectedTransportMeasurements>> measureConnected(VpnMode mode,
                                                                                      QStringList transports) = 0;
    // Overtakes the running measurement and stops its session; completes once the session is
    // stopped.
    virtual QCoro::Task<void> cancel() = 0;
    // `cancel`, not awaited; the source is not used afterwards.
    virtual void dispose() = 0;
    // One item per change of the network, shared by every listener.
    virtual Stream<Unit> networkChanges() = 0;
};

}  // namespace quil
