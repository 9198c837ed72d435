/*
 * Collects transport measurements and choices as JSON records and sends them to the service in
 * batches. A report becomes a payload, which is stamped with an id, a time and a network, queued
 * under the current user, and followed by a flush. One flush runs at a time and loops over the
 * queue, so records added meanwhile are picked up by a later pass. The queue and its user can
 * change during any wait, so the flush checks them again after an upload and removes records by
 * id, not by position.
 */
#include "app/quil/data/transport_observation_upload.h"

#include "app/core/async/spawn.h"
#include "app/core/async/timing.h"
#include "app/core/logging/logger.h"
#include "app/core/utils/random_id.h"
#include "app/quil/domain/access_backend.h"
#include "app/quil/domain/access_exception.h"

#include <algorithm>

namespace quil {
namespace {

using Json = TransportObservationUpload::Json;

const Logger& logger() {
    static const Logger& instance =
        Logger::get(QStringLiteral("TransportObservationUpload"), LoggerGroup::application);
    return instance;
}

std::int64_t epochSeconds(WallTime time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

QString idOf(const Json& record) {
    return QString::fromStdString(record.at("id").get<std::string>());
}

// Without a measured latency the key stays, with null as its value.
Json checkObject(const QString& transport, const TransportQuality& quality) {
    Json check = Json::object();
    check["transport"] = transport.toStdString();
    check["attempts"] = quality.attempts();
    check["successes"] = quality.successes();
    check["latency_ms"] = quality.latencyMs() ? Json(*quality.latencyMs()) : Json(nullptr);
    return check;
}

}  // namespace

TransportObservationUpload::TransportObservationUpload(std::shared_ptr<AccessBackend> backend, SessionSource session,
                                                       const Clock& clock, Scheduler& scheduler)
    : m_backend(std::move(backend)), m_session(std::move(session)), m_clock(clock), m_scheduler(scheduler) {}

void TransportObservationUpload::checks(WallTime time, TransportNetwork network,
                                        const TransportQualityMap& qualities, const QStringList& order) {
    if (qualities.empty()) {
        return;
    }
    Json list = Json::array();
    for (const QString& transport : order) {
        if (const auto found = qualities.find(transport); found != qualities.end()) {
            list.push_back(checkObject(transport, found->second));
        }
    }
    // Measured transports that `order` leaves out follow at the end. With `order` b, c and
    // measurements for a and b, the list is b, a; c has no measurement and is skipped.
    for (const auto& [transport, quality] : qualities) {
        if (!order.contains(transport)) {
            list.push_back(checkObject(transport, quality));
        }
    }
    Json payload = Json::object();
    payload["checks"] = std::move(list);
    add(time, network, std::move(payload));
}

void TransportObservationUpload::selection(WallTime time, TransportNetwork network, const QString& transport,
                                           const QString& reason) {
    Json chosen = Json::object();
    chosen["transport"] = transport.toStdString();
    chosen["reason"] = reason.toStdString();
    Json payload = Json::object();
    // A selection record has no measurements but still carries "checks", as an empty array.
    payload["checks"] = Json::array();
    payload["selection"] = std::move(chosen);
    add(time, network, std::move(payload));
}

void TransportObservationUpload::dispose() {
    // Set before the cancel, so that a flush woken from its wait already finds the object
    // disposed.
    m_disposed = true;
    m_queue.clear();
    m_disposal.cancel();
}

void TransportObservationUpload::add(WallTime time, TransportNetwork network, Json payload) {
    if (m_disposed) {
        return;
    }
    const auto session = m_session();
    if (!session) {
        return;
    }
    // The queue holds one user's records only: a record for another user first discards what the
    // previous one left unsent. The first record also takes this branch, since no user is set yet.
    if (m_queueUser != session->userId()) {
        m_queue.clear();
        m_queueUser = session->userId();
    }
    Json record = Json::object();
    try {
        record["id"] = measurementId().toStdString();
    } catch (const AppError&) {
        // Without the secure random source no record can get an id the service would trust.
        logger().warning(QStringLiteral("observation not recorded"), ErrorPtr::current());
        return;
    }
    record["at"] = epochSeconds(time);
    record["network"] = transportNetworkName(network).toStdString();
    for (auto& [key, value] : payload.items()) {
        record[key] = std::move(value);
    }
    m_queue.push_back(std::move(record));
    // The newest records win: with 120 queued, the next one pushes out the oldest.
    while (m_queue.size() > kQueueLimit) {
        m_queue.pop_front();
    }
    spawn(flush(shared_from_this()));
}

// The limit itself is still accepted. At second 1000000 the oldest time kept is 913900, and a
// record from 913899 goes.
void TransportObservationUpload::dropExpired() {
    const std::int64_t oldest = epochSeconds(m_clock.now()) - kMaxAge.count();
    std::erase_if(m_queue, [oldest](const Json& record) { return record.at("at").get<std::int64_t>() < oldest; });
}

// `self` is taken by value, so the object outlives the caller's reference while the coroutine is
// suspended.
QCoro::Task<void> TransportObservationUpload::flush(std::shared_ptr<TransportObservationUpload> self) {
    // No suspension lies between this test and setting the flag, so on the one event loop two
    // flushes can't both pass.
    if (self->m_uploading || self->m_disposed) {
        co_return;
    }
    self->m_uploading = true;
    try {
        co_await flushPasses(self);
    } catch (const CancelledException&) {
        // Disposed during a throttle wait.
    } catch (...) {
        // The queue keeps its records; the next record starts the next flush.
        logger().warning(QStringLiteral("observation upload stopped"), ErrorPtr::current());
    }
    // Reached after success and after either handler; if the flag stayed set, no later flush would
    // start.
    self->m_uploading = false;
}

// Sends batch after batch until the queue is empty or a pass can't finish: 30 fresh records,
// acknowledged in full, go as 12, 12 and 6.
QCoro::Task<void> TransportObservationUpload::flushPasses(std::shared_ptr<TransportObservationUpload> self) {
    while (!self->m_queue.empty() && !self->m_disposed) {
        const auto session = self->m_session();
        // Records must not go out under another user's grant, so without a matching session they
        // are discarded.
        if (!session || session->userId() != self->m_queueUser) {
            self->m_queue.clear();
            co_return;
        }
        self->dropExpired();
        if (self->m_queue.empty()) {
            co_return;
        }
        Json batch = Json::array();
        // The ids of this batch are remembered apart from the queue, which may lose records from
        // its front while the upload runs.
        std::set<QString> ids;
        const std::size_t count = std::min(kBatchSize, self->m_queue.size());
        for (std::size_t index = 0; index < count; ++index) {
            batch.push_back(self->m_queue[index]);
            ids.insert(idOf(self->m_queue[index]));
        }
        const QString user = session->userId();
        // Asked before each send, including those after a wait. The weak pointer adds no
        // ownership, and comparing the grant also stops a retry when the same user has received a
        // new one.
        std::function<bool()> stillCurrent = [weak = self->weak_from_this(), grant = session->grant(), user]() {
            const auto live = weak.lock();
            if (!live || live->m_disposed || live->m_queueUser != user) {
                return false;
            }
            const auto current = live->m_session();
            return current && current->grant() == grant;
        };
        AccessSession sending = *session;
        const Acknowledged acknowledged =
            co_await uploadBatch(self, std::move(sending), std::move(batch), std::move(stillCurrent));
        if (self->m_queueUser != user) {
            continue;  // another user's records arrived: the next pass starts over for them
        }
        // No answer means the upload was given up, so the records still in the queue stay there.
        if (!acknowledged || self->m_disposed) {
            co_return;
        }
        // Both tests are needed: an acknowledged id counts only if this batch sent it.
        std::erase_if(self->m_queue, [&](const Json& record) {
            const QString id = idOf(record);
            return ids.contains(id) && acknowledged->contains(id);
        });
        // Going on after a partial acknowledgement would send the same records again at once,
        // perhaps without end.
        if (!std::ranges::all_of(ids, [&](const QString& id) { return acknowledged->contains(id); })) {
            co_return;  // the rest waits for the next flush
        }
    }
}

// Sends one batch, at most three times: the first try and two retries. Another failure, or a
// throttled answer with no retries left, is thrown to the flush.
QCoro::Task<TransportObservationUpload::Acknowledged> TransportObservationUpload::uploadBatch(
    std::shared_ptr<TransportObservationUpload> self, AccessSession session, Json batch,
    std::function<bool()> stillCurrent) {
    int retries = 0;
    while (stillCurrent()) {
        // Carries the delay out of the handler, because C++ doesn't allow co_await inside a catch
        // block.
        std::optional<Duration> wait;
        try {
            const auto backend = self->m_backend;
            // The call consumes its arguments, so each try gets fresh copies and the originals
            // remain for a retry.
            AccessSession sending = session;
            Json events = batch;
            co_return co_await backend->uploadTransportObservations(std::move(sending), std::move(events));
        } catch (const AccessException& throttled) {
            if (!throttled.retryAfter() || retries >= kThrottleRetries) {
                throw;
            }
            // A negative delay becomes zero.
            wait = std::max(*throttled.retryAfter(), Duration::zero());
        }
        ++retries;
        const CancellationToken disposal = self->m_disposal.token();
        // Disposal ends this wait with CancelledException, which the flush catches.
        co_await sleep(self->m_scheduler, *wait, disposal);
    }
    co_return std::nullopt;
}

}  // namespace quil
