#pragma once

#include "app/core/async/cancellation.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/access_session.h"
#include "app/quil/domain/transport_network.h"
#include "app/quil/domain/transport_quality.h"

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace quil {

class AccessBackend;

// Tells the service how the transports of the connected path performed and which transport the
// app used, and why. Each report becomes an observation record in a bounded in-memory queue that
// belongs to one user; a flush, started by each new record, sends the queue in batches through
// the access API and removes what the service acknowledged. Nothing is written to disk.
//
// A record carries only its id, its time, the network kind, the per-transport counts and the
// selection: never the grant, the user id or a server address. The grant of the session that
// sent a batch is compared with the current one, never kept in a record or logged.
//
// No failure leaves this object: a failed batch keeps its records for the next flush. Made
// through std::make_shared (a flush holds it alive while it runs); used on the app's event loop
// only. Owned by the controller's container cell, which disposes of it after the monitor.
class TransportObservationUpload final : public std::enable_shared_from_this<TransportObservationUpload> {
public:
    using Json = nlohmann::ordered_json;
    // The current session while access is usable (loaded, readable, not revoked, ready); else
    // absent.
    using SessionSource = std::function<std::optional<AccessSession>()>;

    static constexpr std::size_t kQueueLimit = 120;
    static constexpr std::size_t kBatchSize = 12;
    // Older records are dropped unsent; the service no longer takes them.
    static constexpr std::chrono::seconds kMaxAge{86'100};
    // Throttled answers waited out per batch before the flush gives up.
    static constexpr int kThrottleRetries = 2;

    TransportObservationUpload(std::shared_ptr<AccessBackend> backend, SessionSource session, const Clock& clock,
                               Scheduler& scheduler);

    // One check of the connected path: a check object per measured transport, those named in
    // `order` (the order they were measured in) first. Records nothing for an empty map.
    void checks(WallTime time, TransportNetwork network, const TransportQualityMap& qualities,
                const QStringList& order = {});
    // The transport the tunnel uses now, and why ("initial", "manual", "retained", "fallback",
    // "fastest" or "recovery").
    void selection(WallTime time, TransportNetwork network, const QString& transport, const QString& reason);
    // Drops the queue; nothing is recorded or sent afterwards, and a running flush ends at its
    // next check.
    void dispose();

    // The queued records, oldest first.
    const std::deque<Json>& queued() const { return m_queue; }
    bool uploading() const { return m_uploading; }

private:
    using Acknowledged = std::optional<std::set<QString>>;

    void add(WallTime time, TransportNetwork network, Json payload);
    void dropExpired();
    static QCoro::Task<void> flush(std::shared_ptr<TransportObservationUpload> self);
    static QCoro::Task<void> flushPasses(std::shared_ptr<TransportObservationUpload> self);
    // The ids the service acknowledged for `batch`, or absent once `stillCurrent` fails.
    static QCoro::Task<Acknowledged> uploadBatch(std::shared_ptr<TransportObservationUpload> self,
                                                 AccessSession session, Json batch,
                                                 std::function<bool()> stillCurrent);

    std::shared_ptr<AccessBackend> m_backend;
    SessionSource m_session;
    const Clock& m_clock;
    Scheduler& m_scheduler;
    std::deque<Json> m_queue;
    std::optional<QString> m_queueUser;
    bool m_uploading = false;
    bool m_disposed = false;
    // Ends a throttle wait at once on dispose.
    CancellationSource m_disposal;
};

}  // namespace quil
